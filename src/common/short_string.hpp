#pragma once
// The room an empty std::string has of its own (its short-string buffer):
// a string whose capacity is no more than this holds no heap buffer, so a
// buffer kept for reuse is one whose capacity is past it.

#include <cstddef>
#include <string>

namespace zk {

inline const std::size_t kShortStringRoom = std::string().capacity();

}  // namespace zk
