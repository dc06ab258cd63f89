// sorvantix-routerctl: drives the daemon through its management API on
// 127.0.0.1 and the management port of the ports file.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "core/layout.h"
#include "ctl/commands.h"

namespace {

// The terminal's settings while echo is off, put back if the user interrupts.
struct termios savedTerminal{};
volatile std::sig_atomic_t echoOff = 0;

void restoreTerminalAndExit(int sig) {
  if (echoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::optional<std::string> readHidden(std::string_view prompt) {
  std::cerr << prompt << std::flush;
  if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return std::nullopt;
  struct termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  ::signal(SIGINT, restoreTerminalAndExit);
  ::signal(SIGTERM, restoreTerminalAndExit);
  echoOff = 1;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  echoOff = 0;
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  if (!got) return std::nullopt;
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!sr::http::globalInit()) {
    std::cerr << "初始化网络库失败\n";
    return sr::ctl::kExitUnreachable;
  }
  // The same ports file as the daemon (under $SORVANTIX_ROUTER_ROOT when set).
  const sr::Layout layout = sr::Layout::fromEnvironment();
  sr::ctl::Io io{.out = std::cout,
                 .err = std::cerr,
                 .in = std::cin,
                 .outIsTerminal = ::isatty(STDOUT_FILENO) == 1,
                 .inIsTerminal = ::isatty(STDIN_FILENO) == 1,
                 .readHidden = readHidden,
                 .sleep = {}};
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = sr::ctl::runCtl(args, io, layout.ports.management);
  std::cout.flush();
  return status;
}
