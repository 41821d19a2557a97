#pragma once
// What the fuzz targets share: the input as text, cut into fields, and a
// check that stops the run (a crash libFuzzer reports with the input) when
// a property of the code under test does not hold.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace zk::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first `count - 1` pieces of `text` cut at `separator`, then the rest
// (fewer when the separator runs out).
inline std::vector<std::string_view> fields(std::string_view text, char separator, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    auto at = text.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  return out;
}

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace zk::fuzz

#define ZK_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::zk::fuzz::fail(#condition, __FILE__, __LINE__))
