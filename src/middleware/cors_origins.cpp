/*
 * Splits the configured origins into exact strings and prefix/suffix pairs when built, so that a
 * check lower-cases the candidate once and tries the exact entries before the patterns. The any_
 * flag bypasses both lists.
 */
#include "middleware/cors_origins.hpp"

namespace zk::middleware::cors {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

OriginRule::OriginRule(std::span<const std::string> allowed) {
  if (allowed.empty()) {
    any_ = true;
    return;
  }
  for (const auto& entry : allowed) {
    std::string origin = lower(entry);
    if (origin == "*") {
      any_ = true;
      // any_ alone decides from here on, so entries gathered before the "*" are dropped.
      exact_.clear();
      patterns_.clear();
      return;
    }
    if (std::size_t star = origin.find('*'); star != std::string::npos) {
      patterns_.emplace_back(origin.substr(0, star), origin.substr(star + 1));
    } else {
      exact_.push_back(std::move(origin));
    }
  }
}

bool OriginRule::allows(std::string_view origin) const {
  if (any_) return true;
  const std::string candidate = lower(origin);
  for (const auto& exact : exact_) {
    if (candidate == exact) return true;
  }
  for (const auto& [prefix, suffix] : patterns_) {
    // The length test keeps prefix and suffix from overlapping: for "ab*ba", the candidate "aba"
    // has both ends but only 3 of the 4 bytes needed.
    if (candidate.size() >= prefix.size() + suffix.size() && candidate.starts_with(prefix) &&
        candidate.ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

}  // namespace zk::middleware::cors
