/*
 * Keeps header fields in one vector whose first size_ entries are the live set; entries behind
 * them are spares, whose string buffers a later add refills. Lookups scan linearly, ignoring ASCII
 * case. The views they return point into the stored strings, so changing the set can invalidate
 * them.
 */
#include "http/headers.hpp"

#include <algorithm>

#include "common/short_string.hpp"

namespace zk::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Headers::add(std::string_view name, std::string_view value) {
  if (size_ < fields_.size()) {
    fields_[size_].name.assign(name);
    fields_[size_].value.assign(value);
  } else {
    if (fields_.empty()) fields_.reserve(8);
    fields_.push_back(HeaderField{std::string(name), std::string(value)});
  }
  ++size_;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Drops every duplicate first, so one field remains, placed last whatever its earlier position.
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  // The removed fields move behind the set, their storage kept; the others keep their order.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (equalsIgnoreCase(fields_[i].name, name)) continue;
    // Removing B from A, B, C swaps C forward: A, C stay live and B becomes a spare.
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  size_ = kept;
}

std::size_t Headers::storageBytes() const {
  // A short string lives inside its field; a longer one has a buffer of its own.
  auto outside = [](const std::string& s) { return s.capacity() > kShortStringRoom ? s.capacity() + 1 : 0; };
  std::size_t bytes = fields_.capacity() * sizeof(HeaderField);
  // Covers spares as well as live fields, since their buffers stay allocated.
  for (const HeaderField& f : fields_) bytes += outside(f.name) + outside(f.value);
  return bytes;
}

bool Headers::has(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : *this) {
    // The first match wins; values() collects repeated fields.
    if (equalsIgnoreCase(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : *this) {
    if (equalsIgnoreCase(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

}  // namespace zk::http
