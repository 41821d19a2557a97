/*
 * Converts between nanosecond counts and unit text. formatDuration fills a fixed buffer from its
 * end towards the front, so the helpers take the current start and return the new one, and each
 * part is written in reverse: unit, fraction, whole number, and the sign last. parseDuration
 * consumes its text from the left and adds up one number-and-unit pair at a time. Both work on
 * unsigned magnitudes and treat the sign separately.
 */
#include "common/duration.hpp"

#include <array>
#include <cstdint>
#include <tuple>
#include <utility>

namespace zk {
namespace {

constexpr std::uint64_t kNs = 1;
constexpr std::uint64_t kUs = 1000 * kNs;
constexpr std::uint64_t kMs = 1000 * kUs;
constexpr std::uint64_t kS = 1000 * kMs;
constexpr std::uint64_t kMin = 60 * kS;
constexpr std::uint64_t kHour = 60 * kMin;
// 2^63 is the magnitude of the smallest signed 64-bit value and one more than the largest, so it
// is let through while parsing and turned down at the end unless the sign is minus.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

// Writes the fraction v / 10^prec without trailing zeros (and without the
// point when the fraction is zero) before `end`; returns the new start and
// the integer part.
std::pair<std::size_t, std::uint64_t> putFraction(char* buf, std::size_t end, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    // Digits come out lowest first, so zeros are skipped until the first non-zero one: 1500000
    // with prec 6 writes ".5" and returns 1 as the integer part.
    print = print || digit != 0;
    if (print) buf[--end] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--end] = '.';
  return {end, v};
}

std::size_t putInteger(char* buf, std::size_t end, std::uint64_t v) {
  if (v == 0) {
    buf[--end] = '0';
    return end;
  }
  while (v > 0) {
    buf[--end] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

std::optional<std::uint64_t> unitOf(std::string_view u) {
  if (u == "ns") return kNs;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kUs;  // us, micro sign, Greek mu
  if (u == "ms") return kMs;
  if (u == "s") return kS;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string formatDuration(Duration d) {
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  std::int64_t count = d.count();
  bool neg = count < 0;
  // Negating as unsigned also works for the smallest count, whose magnitude has no signed
  // counterpart.
  std::uint64_t u = neg ? (~static_cast<std::uint64_t>(count) + 1) : static_cast<std::uint64_t>(count);
  if (u < kS) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kUs) {
      buf[--w] = 'n';
    } else if (u < kMs) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = putFraction(buf.data(), w, u, prec);
    w = putInteger(buf.data(), w, u);
  } else {
    buf[--w] = 's';
    // For 5400 seconds, 5400 is left once the nine fraction digits are gone; 5400 % 60 gives "0s",
    // 90 % 60 gives "30m" and the remaining 1 gives "1h", so the text is "1h30m0s".
    std::tie(w, u) = putFraction(buf.data(), w, u, 9);
    w = putInteger(buf.data(), w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInteger(buf.data(), w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInteger(buf.data(), w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

std::optional<Duration> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    // Whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before the multiplication, so that v * 10 plus a digit still fits in 64 unsigned
      // bits.
      if (v > kLimit / 10) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored, as they are below a nanosecond.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Surplus digits are still consumed, so that the unit behind them is found.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) return std::nullopt;
    auto unit = unitOf(s.substr(0, k));
    if (!unit) return std::nullopt;
    s.remove_prefix(k);
    if (v > kLimit / *unit) return std::nullopt;
    v *= *unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10: 5 * (3600000000000 / 10) adds 1800000000000 ns to the
      // whole hour. The cast cuts off what is below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  // A total of exactly 2^63 is valid here and becomes the smallest count.
  if (neg) return Duration{static_cast<std::int64_t>(~total + 1)};
  if (total > kLimit - 1) return std::nullopt;
  return Duration{static_cast<std::int64_t>(total)};
}

}  // namespace zk
