#pragma once
// printf-style message formatting for the library log. Verbs: %s a text,
// %d a decimal integer, %v a value in its default text form (a text as is, a
// number in decimal, an error as its message, an absent value as "<nil>"),
// %q a text in double quotes with escapes, %% a percent sign. A verb that does
// not fit its argument, a missing argument and arguments left over are shown
// in the text ("%!d(string=abc)", "%!s(MISSING)", "%!(EXTRA int=5)") so that
// a wrong format never loses the values it was given.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace zk::pkg::log {

// One argument of a message, reduced to what the verbs need.
struct FormatArg {
  enum class Kind { text, integer, boolean, nil };
  Kind kind = Kind::nil;
  std::string text;           // the default text form
  std::string_view type;      // named in diagnostics of a verb that does not fit
};

// Anything that reports itself through a message() text, i.e. an error.
template <typename T>
concept HasMessage = requires(const T& v) {
  { v.message() } -> std::convertible_to<std::string_view>;
};

inline FormatArg makeFormatArg(std::string_view v) { return {FormatArg::Kind::text, std::string(v), "string"}; }
inline FormatArg makeFormatArg(const std::string& v) { return makeFormatArg(std::string_view(v)); }
inline FormatArg makeFormatArg(const char* v) {
  if (v == nullptr) return {FormatArg::Kind::nil, "<nil>", ""};
  return makeFormatArg(std::string_view(v));
}
inline FormatArg makeFormatArg(std::nullptr_t) { return {FormatArg::Kind::nil, "<nil>", ""}; }
inline FormatArg makeFormatArg(std::nullopt_t) { return {FormatArg::Kind::nil, "<nil>", ""}; }
inline FormatArg makeFormatArg(bool v) { return {FormatArg::Kind::boolean, v ? "true" : "false", "bool"}; }
inline FormatArg makeFormatArg(char v) { return {FormatArg::Kind::integer, std::to_string(int(v)), "int"}; }
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
FormatArg makeFormatArg(T v) {
  return {FormatArg::Kind::integer, std::to_string(v), std::is_signed_v<T> ? "int" : "uint"};
}
inline FormatArg makeFormatArg(const std::error_code& v) { return {FormatArg::Kind::text, v.message(), "error"}; }
template <HasMessage T>
FormatArg makeFormatArg(const T& v) {
  return {FormatArg::Kind::text, std::string(v.message()), "error"};
}
template <typename T>
FormatArg makeFormatArg(const std::optional<T>& v) {
  return v ? makeFormatArg(*v) : makeFormatArg(std::nullopt);
}

std::string formatArgs(std::string_view format, std::span<const FormatArg> args);

template <typename... Ts>
std::string formatMessage(std::string_view format, const Ts&... args) {
  std::vector<FormatArg> list;
  list.reserve(sizeof...(Ts));
  (list.push_back(makeFormatArg(args)), ...);
  return formatArgs(format, list);
}

}  // namespace zk::pkg::log
