#pragma once
// The command-line parser: options written with one or two dashes, values
// joined with "=" or in the next argument, booleans set by their name alone.
// Parsing itself is pure; the caller prints the outcome and ends the process.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_value.hpp"
#include "config/value_parsers.hpp"

namespace zk::config {

struct CommandLineFlag {
  std::string name;
  std::string usage;
  OptionValue value;
  OptionValue default_value;
};

// Why a value does not parse for a flag of its kind, or nothing when it
// parsed and was stored in `flag.value`.
std::optional<ParseFailure> setFlag(CommandLineFlag& flag, std::string_view text);

class FlagSet {
 public:
  struct Outcome {
    enum class Kind { Parsed, Help, Error } kind = Kind::Parsed;
    std::string message;  // the error line, without line break
  };

  CommandLineFlag* lookup(std::string_view name);
  // Defines a flag whose value starts at its default; returns its holder,
  // which stays valid for the life of the set.
  CommandLineFlag& define(std::string name, OptionValue default_value, std::string usage);

  // Parses the arguments that follow the program name.
  Outcome parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string usage(std::string_view program) const;

  // Every flag in ascending byte order of names.
  void visitAll(const std::function<void(CommandLineFlag&)>& visit);

 private:
  std::map<std::string, CommandLineFlag, std::less<>> flags_;
};

}  // namespace zk::config
