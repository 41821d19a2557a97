#pragma once
// Whether the CORS middleware grants the request headers a preflight asks
// for ("Access-Control-Request-Headers"). Browsers send that list in lower
// case, sorted, without repeats, so only such a list is granted:
//
// - each line is cut into elements at commas, but the comma is looked for
//   only within the next L + 3 bytes (L: the longest allowed name), so an
//   over-long element is refused without scanning the rest of the line;
// - one space or tab is removed from each end of an element; a second one
//   left at either end refuses the list;
// - empty elements are passed over, but more than 16 of them (over all
//   lines) refuse the list;
// - every other element must be an allowed name (byte for byte) that comes
//   after the previous element in ascending byte order.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zk::middleware::cors {

class HeaderListRule {
 public:
  // `allowed` is lower-cased, sorted and freed of repeats on a copy.
  explicit HeaderListRule(std::span<const std::string> allowed);

  bool allows(std::span<const std::string_view> lines) const;

  static constexpr std::size_t kMaxEmptyElements = 16;

 private:
  std::vector<std::string> sorted_;  // the rank of a name is its index
  std::size_t longest_ = 0;
};

}  // namespace zk::middleware::cors
