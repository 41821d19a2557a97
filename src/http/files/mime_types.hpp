#pragma once
// Media types by file extension: a built-in table of the web's common types
// extended by the host's /etc/mime.types. The process-wide registry is loaded
// once and never changes afterwards, so every thread reads it without locks.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zk::http {

// (extension, media type) pairs of a mime.types file, in file order: each
// line is a type followed by its extensions, "#" starts a comment. Extensions
// come back lower-cased with a leading "."; text/* types without a charset get
// "; charset=utf-8". Lines whose type is not "type/subtype" are skipped.
std::vector<std::pair<std::string, std::string>> parseMimeTypes(std::string_view content);

class MediaTypes {
 public:
  // The built-in table alone.
  static MediaTypes builtIn();
  // Adds the pairs whose extension has no type yet: the built-in table wins,
  // so the web's core types (and their charset) are the same on every host,
  // and within a file the first line naming an extension wins.
  void extend(const std::vector<std::pair<std::string, std::string>>& pairs);
  // The type of an extension such as ".js" (letter case ignored).
  std::optional<std::string_view> lookup(std::string_view extension) const;

 private:
  std::unordered_map<std::string, std::string> by_extension_;
};

// The process-wide registry: the built-in table extended by /etc/mime.types
// (when readable). Loaded on first use; call it once at start-up so that no
// request pays for reading the file.
const MediaTypes& mediaTypes();

// The registered type of `extension`, from the process-wide registry.
std::optional<std::string_view> typeByExtension(std::string_view extension);

// The extension of the last element of `path`: from its last "." to the end,
// dot included; empty when the element has no ".".
std::string_view extensionOf(std::string_view path);

}  // namespace zk::http
