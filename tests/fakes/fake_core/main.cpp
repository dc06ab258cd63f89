// fake_core: the stand-in for the Mihomo proxy core in tests. It is installed
// as the core executable of a test root and accepts the daemon's two
// invocations:
//
//   fake_core -t -d DIR -f FILE   profile test: checks FILE as the core does
//                                 before it runs; prints
//                                 "configuration file FILE test is successful"
//                                 and exits 0, or prints the reason, then
//                                 "configuration file FILE test failed", and exits 1.
//   fake_core -d DIR -f FILE      run: serves the profile until SIGTERM or SIGINT
//                                 (exit 0); log lines go to standard output.
//
// Without -d the data directory is the working directory; without -f the
// profile is DIR/config.yaml. -v prints the version. Any other argument is a
// usage error (exit 2).
//
// What the profile test refuses (run mode refuses the same and exits 1):
//   - text that is not YAML, or not a YAML mapping;
//   - mixed-port or redir-port missing, or not a port from 1 to 65535; port,
//     socks-port or tproxy-port present and not a number from 0 to 65535;
//   - external-controller missing or not "host:port"; dns.listen not "host:port";
//   - mode other than rule, global or direct (any case); an unknown log-level;
//   - proxies without name or type or of an unknown type; proxy groups of an
//     unknown type, without members, naming a member that does not exist, or
//     reaching themselves; duplicate names;
//   - rules of an unknown type, or whose target (or RULE-SET provider,
//     SUB-RULE name) does not exist; an item holding nothing (a comment) is skipped;
//   - a geo file the profile needs and DIR lacks (missing or empty):
//     GEOIP and SRC-GEOIP rules, dns.fallback-filter.geoip and "geoip:" keys of
//     dns.nameserver-policy need geoip.metadb (GeoIP.dat when geodata-mode is
//     true); GEOSITE rules, dns.fallback-filter.geosite and "geosite:" keys
//     need GeoSite.dat; IP-ASN and SRC-IP-ASN rules need ASN.mmdb. A profile
//     without such rules needs no geo file.
//
// What run mode serves (addresses from the profile):
//   - the REST controller on external-controller, with Bearer `secret`
//     (401 without it): GET /, /version, /configs, /proxies, /proxies/{name},
//     /proxies/{name}/delay?url=&timeout=, /connections; PATCH /configs
//     (mode); PUT /proxies/{name} {"name": member} on Selector groups and
//     GLOBAL. GLOBAL is a Selector of DIRECT, REJECT, every group and every
//     proxy, starting on DIRECT. Delay tests make a real GET of the URL
//     directly, within the timeout ({"delay": ms}; 504 on timeout, 503 on
//     another failure). With profile.store-selected, selections are kept in
//     DIR/fake-core-selected.json across restarts.
//   - an HTTP proxy on mixed-port (CONNECT and absolute-URI requests),
//     connecting directly to the destination;
//   - a relay on redir-port that reads the original destination of a
//     REDIRECTed connection (SO_ORIGINAL_DST) and connects to it;
//   - with dns.enable and dns.listen, DNS over UDP and TCP answering every A
//     question with one address (other types get an empty answer).
//   The proxy listeners bind bind-address ("*" = 0.0.0.0) with allow-lan,
//   else 127.0.0.1. Bytes relayed by both count in GET /connections. Any
//   listener that cannot be bound ends the run with exit status 1.
//
// Fault knobs (environment):
//   FAKE_CORE_IGNORE_SIGTERM=1       run mode logs SIGTERM and keeps running (SIGKILL ends it).
//   FAKE_CORE_NO_CONTROLLER=1        the controller port accepts connections and never answers.
//   FAKE_CORE_FAIL_VALIDATION=text   the profile test prints exactly `text` (nothing when empty) and exits 1.
//   FAKE_CORE_STALL_VALIDATION=secs  the profile test sleeps this long before it checks.
//   FAKE_CORE_EXIT_AFTER=secs        run mode exits on its own with status 1 after this long.
//   FAKE_CORE_DNS_ANSWER=ipv4        the address of DNS answers (default 198.51.100.10).
// A knob with a value that does not parse is a start error (exit 2).

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/http_client.h"
#include "controller.h"
#include "dns.h"
#include "logging.h"
#include "profile.h"
#include "proxy.h"
#include "traffic.h"

namespace {

using namespace fake_core;

constexpr const char* kDefaultDnsAnswer = "198.51.100.10";

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "%s\nUsage of fake_core:\n  -d string\n    \tdata directory\n  -f string\n"
               "    \tprofile file\n  -t\ttest the profile and exit\n  -v\tshow the version\n", problem.c_str());
  std::exit(2);
}

[[noreturn]] void knobError(const char* name, const std::string& value) {
  std::fprintf(stderr, "%s: bad value '%s'\n", name, value.c_str());
  std::exit(2);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool flagKnob(const char* name) {
  auto v = env(name);
  return v && !v->empty() && *v != "0";
}

// Seconds from a knob such as "2" or "0.5"; nullopt when unset.
std::optional<std::chrono::milliseconds> secondsKnob(const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  char* end = nullptr;
  double secs = std::strtod(v->c_str(), &end);
  if (end == v->c_str() || *end != '\0' || !std::isfinite(secs) || secs < 0 || secs > 86400) knobError(name, *v);
  return std::chrono::milliseconds(static_cast<long long>(secs * 1000));
}

std::array<uint8_t, 4> dnsAnswerKnob() {
  std::string text = env("FAKE_CORE_DNS_ANSWER").value_or(kDefaultDnsAnswer);
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) knobError("FAKE_CORE_DNS_ANSWER", text);
  std::array<uint8_t, 4> out{};
  std::memcpy(out.data(), &addr, 4);
  return out;
}

struct Arguments {
  bool test = false;
  std::string dir = ".";
  std::string file;
};

Arguments parseArguments(int argc, char** argv) {
  Arguments args;
  bool haveFile = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-t") {
      args.test = true;
    } else if (a == "-v") {
      std::printf("Mihomo Meta v1.19.0-fake linux amd64 (stand-in for tests)\n");
      std::exit(0);
    } else if (a == "-d" || a == "-f") {
      if (i + 1 >= argc) usage("flag needs an argument: " + a);
      (a == "-d" ? args.dir : args.file) = argv[++i];
      if (a == "-f") haveFile = true;
    } else {
      usage("flag provided but not defined: " + a);
    }
  }
  if (!haveFile) args.file = args.dir + "/config.yaml";
  return args;
}

int testProfile(const Arguments& args) {
  if (auto stall = secondsKnob("FAKE_CORE_STALL_VALIDATION")) std::this_thread::sleep_for(*stall);
  if (auto fail = env("FAKE_CORE_FAIL_VALIDATION")) {
    std::fputs(fail->c_str(), stdout);
    return 1;
  }
  auto profile = loadProfile(args.file, args.dir);
  if (!profile) {
    std::printf("%s\nconfiguration file %s test failed\n", profile.error().c_str(), args.file.c_str());
    return 1;
  }
  std::printf("configuration file %s test is successful\n", args.file.c_str());
  return 0;
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);  // serving threads simply end with the process
}

int run(const Arguments& args) {
  bool ignoreTerm = flagKnob("FAKE_CORE_IGNORE_SIGTERM");
  bool silentController = flagKnob("FAKE_CORE_NO_CONTROLLER");
  std::optional<std::chrono::milliseconds> exitAfter = secondsKnob("FAKE_CORE_EXIT_AFTER");
  std::array<uint8_t, 4> dnsAnswer = dnsAnswerKnob();

  // Signals are taken by the main thread only; every later thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  logLine("info", "Start initial configuration in progress");
  auto loaded = loadProfile(args.file, args.dir);
  if (!loaded) {
    logLine("fatal", "Parse config error: " + loaded.error());
    finish(1);
  }
  static const CoreProfile profile = std::move(*loaded);
  static Traffic traffic;
  static Controller controller(profile, traffic, args.dir);
  if (!sr::http::globalInit()) {
    logLine("fatal", "libcurl initialisation failed");
    finish(1);
  }

  std::string host = profile.listenHost();
  std::optional<std::string> failure =
      silentController ? startSilentController(profile.controller) : controller.start();
  if (!failure) failure = startMixedProxy(HostPort{host, profile.mixedPort}, traffic);
  if (!failure) failure = startRedirRelay(HostPort{host, profile.redirPort}, traffic);
  if (!failure && profile.dnsListen) failure = startDnsServer(*profile.dnsListen, dnsAnswer);
  if (failure) {
    logLine("fatal", "Start server error: " + *failure);
    finish(1);
  }
  logLine("info", "Initial configuration complete, mode: " + profile.mode);

  auto deadline = exitAfter ? std::optional(std::chrono::steady_clock::now() + *exitAfter) : std::nullopt;
  for (;;) {
    auto wait = std::chrono::milliseconds(1000);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        logLine("error", "fault: exiting on its own (FAKE_CORE_EXIT_AFTER)");
        finish(1);
      }
      wait = std::min(wait, left);
    }
    timespec ts{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000L};
    int sig = ::sigtimedwait(&signals, nullptr, &ts);
    if (sig < 0) continue;  // timeout or interruption
    if (sig == SIGTERM && ignoreTerm) {
      logLine("warning", "fault: ignoring SIGTERM (FAKE_CORE_IGNORE_SIGTERM)");
      continue;
    }
    if (sig == SIGHUP) continue;
    logLine("warning", std::string("received signal ") + (sig == SIGTERM ? "terminated" : "interrupt") +
                           ", shutting down");
    finish(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args = parseArguments(argc, argv);
  std::error_code ec;
  std::filesystem::create_directories(args.dir, ec);
  return args.test ? testProfile(args) : run(args);
}
