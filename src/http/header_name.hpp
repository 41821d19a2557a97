#pragma once
// The canonical form of a header name: the first letter and every letter
// after a "-" upper case, all other letters lower case ("x-csrf-token"
// becomes "X-Csrf-Token"). A name with a byte that is not a token character
// (a blank, a control byte, a separator) is returned unchanged.

#include <string>
#include <string_view>

namespace zk::http {

std::string canonicalHeaderName(std::string_view name);

}  // namespace zk::http
