/*
 * Turns a Range header value into byte ranges in one left-to-right pass: parseRange splits the
 * list at commas, number reads each position, and a satisfiable range is clamped to the size
 * before it is stored. A syntax error returns the default result at once and discards the ranges
 * gathered so far, while a well-formed range outside the representation is merely left out.
 */
#include "http/files/range.hpp"

#include <limits>
#include <optional>

namespace zk::http {
namespace {

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only; values beyond 64 bits saturate, which keeps their meaning
// ("past the end" for a position, "everything" for a suffix length).
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication so that v cannot wrap. After 1844674407370955161 a
    // digit 5 still fits exactly, a 6 saturates, and a saturated v stays at kMax.
    v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
  }
  return v;
}

// Only `a` is folded, so `b` must be given in lower case.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  const RangeRequest whole{};
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos || !equalsIgnoreCase(header.substr(0, eq), "bytes")) return whole;
  std::string_view set = header.substr(eq + 1);

  RangeRequest out;
  std::size_t specs = 0;
  std::uint64_t total = 0;
  bool overflow = false;
  while (true) {
    std::size_t comma = set.find(',');
    std::string_view one_range = trimOws(set.substr(0, comma));
    if (!one_range.empty()) {
      if (++specs > kMaxRanges) return whole;
      std::size_t dash = one_range.find('-');
      if (dash == std::string_view::npos) return whole;
      std::string_view first = trimOws(one_range.substr(0, dash));
      std::string_view last = trimOws(one_range.substr(dash + 1));
      std::optional<ByteRange> range;
      if (first.empty()) {
        // "-N": the last N bytes.
        auto suffix = number(last);
        if (!suffix) return whole;
        if (*suffix > 0 && size > 0) {
          // With size 1000, "-200" gives start 800 and length 200, and "-5000" gives the whole
          // 1000 bytes. "-0" parses but adds no range.
          const std::uint64_t n = *suffix < size ? *suffix : size;
          range = ByteRange{size - n, n};
        }
      } else {
        auto from = number(first);
        if (!from) return whole;
        std::uint64_t to = std::numeric_limits<std::uint64_t>::max();
        if (!last.empty()) {
          auto l = number(last);
          if (!l || *l < *from) return whole;
          to = *l;
        }
        if (*from < size) {
          // Both positions are inclusive: with size 1000, "990-2000" ends at 999 and has length
          // 10. An open "990-" arrives here with the maximum and ends the same way.
          if (to >= size) to = size - 1;
          range = ByteRange{*from, to - *from + 1};
        }
      }
      if (range) {
        // Subtracting avoids a sum that could wrap, as total never exceeds size. With size 1000,
        // "0-599,500-999" leaves 400 after the first range, and the second needs 500.
        if (range->length > size - total) overflow = true;
        total += overflow ? 0 : range->length;
        out.ranges.push_back(*range);
      }
    }
    if (comma == std::string_view::npos) break;
    set = set.substr(comma + 1);
  }
  if (specs == 0) return whole;  // "bytes=" alone does not parse
  if (size == 0 || overflow) return whole;
  out.outcome = out.ranges.empty() ? RangeOutcome::Unsatisfiable : RangeOutcome::Partial;
  if (out.outcome == RangeOutcome::Unsatisfiable) out.ranges.clear();
  return out;
}

}  // namespace zk::http
