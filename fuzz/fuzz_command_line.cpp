// The command line and the environment: the input is the arguments, one a
// line, then an empty line and NAME=value lines for the environment.

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/args.hpp"
#include "config/config.hpp"
#include "fuzz_input.hpp"
#include "log/log.hpp"

using namespace zk::config;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zk::log::Init(::open("/dev/null", O_WRONLY), zk::log::kDebug);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zk::fuzz::asText(data, size);
  if (size > 4096) return 0;
  auto lines = zk::fuzz::fields(text, '\n', 256);

  std::vector<std::string> args;
  std::map<std::string, std::string> variables;
  bool in_env = false;
  for (auto line : lines) {
    if (!in_env && line.empty()) {
      in_env = true;
    } else if (!in_env) {
      args.emplace_back(line);
    } else if (auto eq = line.find('='); eq != std::string_view::npos) {
      variables[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
  }
  Environment env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };

  // A help request or a refused value ends the process in Init: look first
  // with a set of the same options.
  FlagSet probe;
  for (auto& option : Options()) probe.define(option.Name, option.Default, option.Name);
  auto outcome = probe.parse(args);
  if (outcome.kind == FlagSet::Outcome::Kind::Help) return 0;
  if (outcome.kind == FlagSet::Outcome::Kind::Error) {
    ZK_FUZZ_CHECK(!outcome.message.empty() && outcome.message.find('\n') == std::string::npos);
    return 0;
  }
  std::optional<std::string> env_error;
  probe.visitAll([&](CommandLineFlag& flag) {
    if (!env_error) env_error = parseFlags(flag, env);
  });
  if (env_error) return 0;

  FlagSet set;
  auto config = Init(set, "zentrik-controller-ui-server", args, env);
  if (config) {
    ZK_FUZZ_CHECK(!(config->TLS && config->NoTLS));
    for (const auto& option : Options()) ZK_FUZZ_CHECK(option.Value.has_value());
  }
  (void)splitList(text);
  return 0;
}
