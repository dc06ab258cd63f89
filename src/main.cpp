// Entry point of the router daemon: wiring, signals, serving.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/api_server.h"
#include "api/http_server.h"
#include "base/atomic_file.h"
#include "base/http_client.h"
#include "base/log.h"
#include "core/layout.h"
#include "core/state.h"
#include "firewall/manager.h"
#include "runtime/boot_restore.h"
#include "runtime/runtime.h"

namespace {

using namespace sr;

[[noreturn]] void fatal(const std::string& line) {
  writeLogLine(line);
  std::_Exit(1);
}

int runDaemon(const Layout& layout) {
  // Every connection runs on its own thread; by default each thread may get
  // its own malloc arena, and freed memory stays in it. Two arenas serve the
  // few threads that run at once. A fixed mmap threshold keeps large buffers
  // (a subscription, a rendered profile) out of the arenas, so freeing them
  // returns the memory at once instead of raising the threshold to 32 MiB.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024);
  // Termination signals are taken by the shutdown thread alone; block them
  // before any thread starts so every thread inherits the mask.
  sigset_t termSignals;
  sigemptyset(&termSignals);
  sigaddset(&termSignals, SIGINT);
  sigaddset(&termSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  http::globalInit();  // before any thread uses libcurl

  // Temporary files of writes cut short by a crash or power loss.
  removeStaleTempFiles(layout.configDir, layout.tempFilePrefix());
  removeStaleTempFiles(layout.runtimeDir, layout.tempFilePrefix());

  auto app = AppState::create(layout);

  std::string bindError;
  const std::string address = layout.managementAddress();
  int listenFd = listenTCP4(address, bindError);
  if (listenFd < 0) fatal("[软路由] 创建本地管理接口失败（" + address + "）: " + bindError);

  auto runtime = newMihomoRuntime(layout, app->config());

  if (auto notice = app->loadErrorNotice(); !notice.empty()) {
    logf("配置文件或状态文件异常，已用默认值继续运行: {}", notice);
  }
  if (auto reason = app->foreignResetReason(); !reason.empty()) {
    logf("已清理非本品牌的历史数据: {}", reason);
    // The other build's core still runs on the files about to be removed.
    if (auto r = runtime->stop(); !r) logf("停止残留 Mihomo 运行时失败: {}", r.error().message());
    if (auto r = app->purgeForeignRuntimeData(); !r) logf("清理残留运行时文件失败: {}", r.error().message());
  }

  std::thread([app, runtime] { restoreRuntime(*app, *runtime); }).detach();

  auto api = std::make_shared<ApiServer>(app, runtime);
  HttpServer server([api](const HttpRequest& req) { return api->handle(req); });

  std::thread shutdownTask([&server, runtime, termSignals] {
    int sig = 0;
    sigwait(&termSignals, &sig);
    // Later signals stay blocked and pending: they are ignored.
    // The firewall rules go first, then the core process.
    if (auto r = runtime->stopForExit(); !r) logf("清理私有 Mihomo 运行时失败: {}", r.error().message());
    server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  });

  logf("本地管理接口已启动，品牌标识: {}，监听: {}，私有配置路径: {}", app->brandID(), address, layout.runtimeProfile);
  std::string serveError = server.serve(listenFd);
  if (!serveError.empty()) fatal("[软路由] 管理接口退出: " + serveError);
  shutdownTask.join();
  ::close(listenFd);
  // Background tasks are not joined: they end with the process.
  std::quick_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const Layout layout = Layout::fromEnvironment();
  // Printing mode: only this exact first argument; it loads, binds and installs nothing.
  if (argc > 1 && std::string_view(argv[1]) == "-print-nft-ruleset") return printNftRuleset(layout);
  return runDaemon(layout);
}
