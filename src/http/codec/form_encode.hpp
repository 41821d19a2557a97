#pragma once
// The URL-encoded form of name/value pairs, as query strings carry it:
// sorted by name (values of one name keep their order), "+" for a space,
// letters, digits and "-_.~" as they are, every other byte as %XX.

#include <string>
#include <string_view>

#include "http/codec/form.hpp"

namespace zk::http {

std::string queryEscape(std::string_view text);
std::string encodeFormSorted(FormValues values);

}  // namespace zk::http
