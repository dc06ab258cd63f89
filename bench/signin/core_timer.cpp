// Stands in the core's place for the sign-in benchmark: runs "<own path>.real"
// with the same arguments and, for a profile test (-t), appends the monotonic
// times (ns) of its start and its end to the file named by SR_CORE_TIMING_FILE.
// The benchmark takes that span off the daemon's time.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
long long nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string real = std::string(argv[0]) + ".real";
  bool test = false;
  for (int i = 1; i < argc; ++i) test = test || std::strcmp(argv[i], "-t") == 0;
  const char* timing = std::getenv("SR_CORE_TIMING_FILE");
  if (!test || timing == nullptr) {
    ::execv(real.c_str(), argv);
    return 127;
  }
  const long long start = nowNs();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(real.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0) {
  }
  const long long end = nowNs();
  if (FILE* f = std::fopen(timing, "a")) {
    std::fprintf(f, "%lld %lld\n", start, end);
    std::fclose(f);
  }
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
