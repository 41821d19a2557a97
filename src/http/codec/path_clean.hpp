#pragma once
// Lexical path cleaning: runs of "/" become one, "." elements go, ".." removes
// the element before it (and is dropped at the root of a rooted path), no
// trailing "/". The empty path cleans to ".".

#include <string>
#include <string_view>

namespace zk::http {

std::string cleanPath(std::string_view path);

// Whether `path` is rooted and clean as cleanPath leaves it: no empty, "."
// or ".." element and no trailing "/" (but for the root itself). Such a path
// cleans to itself.
bool isCleanRooted(std::string_view path);

// `base` and `name` joined with "/" and cleaned; a leading "/" of `name` does
// not make it absolute.
std::string joinPath(std::string_view base, std::string_view name);

}  // namespace zk::http
