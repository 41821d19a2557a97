/*
 * Holds the flags by name, reads command-line arguments into them and prints the help. parse finds
 * a flag with lookup and stores through setFlag, which picks the value parser by the kind of the
 * flag's default; the environment merge uses setFlag as well. Flags must be defined before parse
 * runs, as an unknown name is an error. When parse fails, the flags read before the failing
 * argument keep their new values.
 */
#include "config/flag_set.hpp"

#include "common/quote.hpp"

namespace zk::config {

// Besides the help text, parseFlags relies on this form to tell whether a flag still has its
// default, so equal values must give equal text.
std::string textForm(const OptionValue& v) {
  switch (kindOf(v)) {
    case Kind::Int: return std::to_string(std::get<std::int64_t>(v));
    case Kind::Bool: return std::get<bool>(v) ? "true" : "false";
    case Kind::Duration: return formatDuration(std::get<Duration>(v));
    case Kind::String: return std::get<std::string>(v);
  }
  return {};
}

bool isZeroValue(const OptionValue& v) {
  switch (kindOf(v)) {
    case Kind::Int: return std::get<std::int64_t>(v) == 0;
    case Kind::Bool: return !std::get<bool>(v);
    case Kind::Duration: return std::get<Duration>(v).count() == 0;
    case Kind::String: return std::get<std::string>(v).empty();
  }
  return false;
}

namespace {

// The target is written only after a successful parse, so a refused text leaves the flag's
// previous value in place.
template <typename T>
std::optional<ParseFailure> store(OptionValue& target, Parsed<T> parsed) {
  if (auto* failure = std::get_if<ParseFailure>(&parsed)) return *failure;
  target = std::get<T>(parsed);
  return std::nullopt;
}

std::string_view kindWord(Kind kind) {
  switch (kind) {
    case Kind::Int: return "int";
    case Kind::Duration: return "duration";
    case Kind::String: return "string";
    case Kind::Bool: return "";
  }
  return "";
}

}  // namespace

// The kind comes from default_value, so a flag keeps one type for life. A string takes any text,
// the empty one included, and cannot fail.
std::optional<ParseFailure> setFlag(CommandLineFlag& flag, std::string_view text) {
  switch (kindOf(flag.default_value)) {
    case Kind::Int: return store(flag.value, parseInt(text));
    case Kind::Bool: return store(flag.value, parseBool(text));
    case Kind::Duration: return store(flag.value, parseDurationValue(text));
    case Kind::String: flag.value = std::string(text); return std::nullopt;
  }
  return std::nullopt;
}

CommandLineFlag* FlagSet::lookup(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

// Defining a name again overwrites the flag in its map node: pointers handed out earlier stay
// valid, but value returns to the default.
CommandLineFlag& FlagSet::define(std::string name, OptionValue default_value, std::string usage) {
  CommandLineFlag flag{name, std::move(usage), default_value, default_value};
  return flags_.insert_or_assign(std::move(name), std::move(flag)).first->second;
}

void FlagSet::visitAll(const std::function<void(CommandLineFlag&)>& visit) {
  for (auto& [name, flag] : flags_) visit(flag);
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  using K = Outcome::Kind;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // Arguments from here on are left unread and the outcome is still Parsed.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option, or a lone "-"
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {K::Error, "bad flag syntax: " + arg};
    }
    ++i;
    std::optional<std::string_view> value;
    // Only the first "=" separates, so "-a=b=c" gives flag a the value "b=c". "-a=" gives an empty
    // value, which is still a value, so the next argument is not consumed.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    CommandLineFlag* flag = lookup(name);
    if (flag == nullptr) {
      // Help is recognised only after the lookup fails, so a set may define its own "h" or "help".
      if (name == "help" || name == "h") return {K::Help, {}};
      return {K::Error, "flag provided but not defined: -" + std::string(name)};
    }
    if (kindOf(flag->default_value) == Kind::Bool) {
      // A boolean takes a value only when it is joined with "=".
      if (!value) {
        // The next argument is not looked at: in "-tls false" the flag becomes true and "false"
        // then ends the options.
        flag->value = true;
      } else if (auto failure = setFlag(*flag, *value)) {
        return {K::Error, "invalid boolean value " + quote(*value) + " for -" + std::string(name) + ": " +
                              std::string(reasonText(*failure))};
      }
      continue;
    }
    // The next argument is taken whatever it looks like, even with a leading dash: "-user -tls"
    // sets user to "-tls".
    if (!value && i < args.size()) value = args[i++];
    if (!value) return {K::Error, "flag needs an argument: -" + std::string(name)};
    if (auto failure = setFlag(*flag, *value)) {
      return {K::Error, "invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                            std::string(reasonText(*failure))};
    }
  }
  return {K::Parsed, {}};
}

std::string FlagSet::usage(std::string_view program) const {
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -";
    out += name;
    Kind kind = kindOf(flag.default_value);
    if (kind != Kind::Bool) {
      out += ' ';
      out += kindWord(kind);
    }
    // A one-letter boolean keeps its help on the same line.
    out += (kind == Kind::Bool && name.size() == 1) ? "\t" : "\n    \t";
    for (char c : flag.usage) {
      out += c;
      // Continuation lines of the help get the same indent as its first line.
      if (c == '\n') out += "    \t";
    }
    // Zero defaults are not shown. String defaults are quoted, which sets them apart from the help
    // text around them.
    if (!isZeroValue(flag.default_value)) {
      std::string text = textForm(flag.default_value);
      out += " (default ";
      out += kind == Kind::String ? quote(text) : text;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

}  // namespace zk::config
