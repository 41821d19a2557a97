#pragma once
// The caller suffix of library log lines: " [file => package.function:line]",
// naming the statement inside the library that logged.

#include <source_location>
#include <string>
#include <string_view>

namespace zk::pkg::log {

// The last element of a slash-separated path: "" gives ".", trailing slashes
// are dropped first, and a path of slashes only gives "/".
std::string baseName(std::string_view path);

// The function's scope as a slash-separated package path, a '.', and its
// name: "std::optional<E> zk::pkg::priv::dropPriv(unsigned int, ...)" gives
// "zk/pkg/priv.dropPriv". Anonymous namespaces are left out.
std::string packageFunction(std::string_view compiler_name);

// " [" file " => " function ":" line "]" with base names of both.
std::string callerSuffix(const std::source_location& where);

}  // namespace zk::pkg::log
