// The CORS rule for the header list a preflight asks for. The input is the
// allowed names (first line, comma-separated) and the request's
// Access-Control-Request-Headers lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "middleware/cors_headers.hpp"

using zk::middleware::cors::HeaderListRule;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zk::fuzz::asText(data, size);
  auto lines = zk::fuzz::fields(text, '\n', 32);

  std::vector<std::string> allowed;
  for (auto name : zk::fuzz::fields(lines[0], ',', 64)) allowed.emplace_back(name);
  const HeaderListRule rule(allowed);
  std::vector<std::string_view> asked(lines.begin() + 1, lines.end());
  const bool granted = rule.allows(asked);

  // A granted list names only allowed headers.
  if (granted) {
    for (auto line : asked) {
      for (auto element : zk::fuzz::fields(line, ',', line.size() + 1)) {
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
        if (element.empty()) continue;
        bool known = false;
        for (const auto& name : allowed) {
          std::string lower(name);
          for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
          known = known || lower == element;
        }
        ZK_FUZZ_CHECK(known);
      }
    }
  }
  return 0;
}
