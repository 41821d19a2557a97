#pragma once
// URL-encoded forms ("a=1&b=x+y", the body of an HTML form post and the
// query string's usual encoding). Pure functions over bytes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk::http {

// Name/value pairs in the order they were written; a name may repeat.
using FormValues = std::vector<std::pair<std::string, std::string>>;

// The pairs of `text` split at "&". A pair without "=" has the empty value;
// "+" is a space; pairs that contain ";" or a malformed %-escape are skipped
// (the rest of the form is still read); empty pairs are skipped.
FormValues parseUrlEncodedForm(std::string_view text);

// The value of the first pair named `name`; absent when there is none.
std::optional<std::string_view> firstFormValue(const FormValues& values, std::string_view name);

}  // namespace zk::http
