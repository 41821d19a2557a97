#pragma once
// The option table: every option of the server, its default, help text and
// environment variable, in table order.

#include <optional>
#include <string>
#include <vector>

#include "config/flag_set.hpp"
#include "config/option_value.hpp"

namespace zk::config {

struct Arg {
  std::string Name;
  OptionValue Default;
  std::string Description;
  CommandLineFlag* Flag = nullptr;  // the parser's holder, once registered
  std::optional<OptionValue> Value;  // the final value, once collected

  // The help text wrapped to 73 bytes a line, each line led by a blank, with
  // the environment variable on a line of its own.
  std::string GetDescription() const;
  Duration GetDuration() const;
  std::string GetString() const;
  std::int64_t GetInt() const;
  bool GetBool() const;
};

// The process-wide table of the 37 options, in table order.
std::vector<Arg>& Options();

// ZENTRIK_UI_SERVER_ followed by the name upper-cased, "-" turned into "_".
std::string GetEnvName(std::string_view name);

}  // namespace zk::config
