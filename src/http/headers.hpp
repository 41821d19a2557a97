#pragma once
// An ordered list of header fields with case-insensitive names; a name may
// appear more than once. A cleared set keeps its fields' storage, so that a
// set reused for request after request stops allocating.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

struct HeaderField {
  std::string name;
  std::string value;
};

class Headers {
 public:
  using const_iterator = std::vector<HeaderField>::const_iterator;

  Headers() = default;
  Headers(const Headers&) = default;
  Headers& operator=(const Headers&) = default;
  // A moved-from set is empty: its count of fields goes with the storage.
  Headers(Headers&& other) noexcept : fields_(std::move(other.fields_)), size_(std::exchange(other.size_, 0)) {}
  Headers& operator=(Headers&& other) noexcept {
    if (this != &other) {
      fields_ = std::move(other.fields_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  // Appends a field, keeping those of the same name.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of the name with one field.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  bool has(std::string_view name) const;
  // The first value of the name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.begin() + static_cast<std::ptrdiff_t>(size_); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // The bytes the set holds: its fields' room and what their strings keep
  // outside it, spare storage included.
  std::size_t storageBytes() const;

 private:
  // The first size_ fields are the set; those after it are spare storage.
  std::vector<HeaderField> fields_;
  std::size_t size_ = 0;
};

}  // namespace zk::http
