/*
 * Normalizes the allowed names once in the constructor, then checks a requested list in one
 * forward pass without copying it. Each element is looked up by binary search, and its index in
 * the sorted names must rise strictly, which catches repeats and wrong order with one comparison.
 */
#include "middleware/cors_headers.hpp"

#include <algorithm>

namespace zk::middleware::cors {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

HeaderListRule::HeaderListRule(std::span<const std::string> allowed) {
  sorted_.reserve(allowed.size());
  for (const auto& name : allowed) {
    std::string lowered(name);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    sorted_.push_back(std::move(lowered));
  }
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  for (const auto& name : sorted_) longest_ = std::max(longest_, name.size());
}

bool HeaderListRule::allows(std::span<const std::string_view> lines) const {
  std::size_t empty_elements = 0;
  // Kept across lines, so splitting a list over several lines does not relax the order.
  std::ptrdiff_t last_rank = -1;
  // An element that can still match needs at most the longest name, one blank at each end and its
  // comma: with a longest name of 12 bytes the comma sits at index 14 or earlier, inside a window
  // of 15.
  const std::size_t window = longest_ + 3;
  for (std::string_view rest : lines) {
    for (bool line_done = false; !line_done;) {
      std::string_view element;
      std::size_t comma = rest.substr(0, window).find(',');
      if (comma == std::string_view::npos) {
        element = rest;
        line_done = true;
      } else {
        element = rest.substr(0, comma);
        rest.remove_prefix(comma + 1);
      }
      if (!element.empty() && isBlank(element.front())) element.remove_prefix(1);
      if (!element.empty() && isBlank(element.back())) element.remove_suffix(1);
      if (!element.empty() && (isBlank(element.front()) || isBlank(element.back()))) return false;
      if (element.empty()) {
        if (++empty_elements > kMaxEmptyElements) return false;
        continue;
      }
      auto it = std::lower_bound(sorted_.begin(), sorted_.end(), element);
      if (it == sorted_.end() || *it != element) return false;
      std::ptrdiff_t rank = it - sorted_.begin();
      if (rank <= last_rank) return false;
      last_rank = rank;
    }
  }
  return true;
}

}  // namespace zk::middleware::cors
