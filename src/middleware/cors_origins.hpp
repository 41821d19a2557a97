#pragma once
// Which Origin values the CORS middleware answers for. Entries are
// lower-cased and used as given (no trimming). An empty list, or an entry
// "*", allows every origin. An entry with "*" is a pattern: the part before
// its first "*" is a prefix, the rest a suffix (a later "*" is an ordinary
// character), and an origin matches when it is at least as long as both
// together, starts with the prefix and ends with the suffix. Every other
// entry must equal the origin, compared after lower-casing the origin.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk::middleware::cors {

class OriginRule {
 public:
  explicit OriginRule(std::span<const std::string> allowed);

  bool anyOrigin() const { return any_; }
  bool allows(std::string_view origin) const;

 private:
  bool any_ = false;
  std::vector<std::string> exact_;
  std::vector<std::pair<std::string, std::string>> patterns_;  // prefix, suffix
};

}  // namespace zk::middleware::cors
