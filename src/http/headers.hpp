#pragma once
// An ordered list of header fields with case-insensitive names; a name may
// appear more than once.

#include <optional>
#include <string>
#include <string_view>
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
  const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace zk::http
