/*
 * Provides the real command runner and the shared way nft and iptables are started. Each tool is
 * looked up on PATH and given its time limit, and the run yields either the tool's output or a
 * failure carrying the runner's failure text.
 */
#include "firewall/tools.h"

namespace sr {

CommandRunner systemCommandRunner() {
  return [](const Command& cmd) { return runCommand(cmd); };
}

Result<std::string> runFirewallTool(const CommandRunner& run, const std::string& name, std::string_view missingText,
                                    std::vector<std::string> args, std::string_view input) {
  if (!findExecutable(name)) return fail(missingText);
  Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(name);
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  if (!input.empty()) cmd.input = std::string(input);
  cmd.timeout = kFirewallToolTimeout;
  CommandResult result = run(cmd);
  if (!result.ok()) return fail(result.failureText());
  return std::move(result.output);
}

}  // namespace sr
