#pragma once
// Media types and their parameters as header fields carry them
// (Content-Type: "multipart/form-data; boundary=x", Content-Disposition:
// "form-data; name=\"a\""). Pure functions over bytes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk::http {

struct MediaType {
  std::string type;  // lower case, e.g. "multipart/form-data" or "form-data"
  std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted
  // False when the parameter list did not parse; `params` is then empty.
  bool params_valid = true;

  // The value of the parameter `name` (lower case); absent when not given.
  std::optional<std::string_view> param(std::string_view name) const;
};

// Absent when the type is not a token or token "/" token. Parameters are
// token "=" (token or quoted-string), separated by ";" with optional blanks;
// a repeated name makes the list invalid.
std::optional<MediaType> parseMediaType(std::string_view text);

}  // namespace zk::http
