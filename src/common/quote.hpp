#pragma once
// Double-quoted text with escapes, as messages show values given by users:
// printable characters as they are, \" and \\, \n-style escapes for the usual
// control characters, \xNN for other control bytes and invalid UTF-8, \uNNNN
// for unprintable characters.

#include <string>
#include <string_view>

namespace zk {

std::string quote(std::string_view text);

}  // namespace zk
