/*
 * Maps file extensions to Content-Type values from a built-in table, extended by /etc/mime.types
 * where that can be opened. mediaTypes builds the registry on first use, and typeByExtension looks
 * up in it; extensionOf gives a key in the form the registry expects, with its leading dot.
 * Built-in entries go in first and extend does not overwrite, so they win over the system's file.
 */
#include "http/files/mime_types.hpp"

#include "http/token_char.hpp"

#include <fstream>
#include <iterator>

namespace zk::http {
namespace {

// The types browsers care about most, with the charset they expect on text.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".cjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".xml", "text/xml; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".apng", "image/apng"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".bmp", "image/bmp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".eot", "application/vnd.ms-fontobject"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".ogv", "video/ogg"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
};

// Changes ASCII letters only, so the result does not depend on the locale as std::tolower would.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A line feed is not listed because parseMimeTypes splits on it first; the carriage return is, so
// that CRLF files leave no stray byte on the last extension.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // Trailing blanks end the scan with i == start. Skipping that empty field lets parseMimeTypes
    // call front() on each extension.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseMimeTypes(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!content.empty()) {
    std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // Without a line feed the line was the whole rest, and emptying `content` ends the loop.
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto parts = fields(line);
    if (parts.size() < 2) continue;
    std::string_view type = parts[0];
    std::size_t slash = type.find('/');
    if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1))) {
      continue;
    }
    // The line "TEXT/Plain TXT .log" gives ".txt" and ".log", both with "text/plain;
    // charset=utf-8".
    std::string media = lower(type);
    if (media.starts_with("text/")) media += "; charset=utf-8";
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string_view ext = parts[i];
      if (ext.front() == '.') ext.remove_prefix(1);
      if (!isToken(ext)) continue;
      out.emplace_back("." + lower(ext), media);
    }
  }
  return out;
}

MediaTypes MediaTypes::builtIn() {
  MediaTypes t;
  for (const auto& [ext, type] : kBuiltIn) t.by_extension_.emplace(ext, type);
  return t;
}

// Keys must come as parseMimeTypes makes them, dotted and in lower case: lookup lowers what it is
// asked for, so a key stored as ".TXT" would not be found.
void MediaTypes::extend(const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [ext, type] : pairs) by_extension_.emplace(ext, type);  // keeps an existing entry
}

std::optional<std::string_view> MediaTypes::lookup(std::string_view extension) const {
  if (extension.empty()) return std::nullopt;
  auto it = by_extension_.find(lower(extension));
  if (it == by_extension_.end()) return std::nullopt;
  // The view points into the stored string and must not outlive this object.
  return std::string_view(it->second);
}

const MediaTypes& mediaTypes() {
  // Initialised once even when threads race to the first call; later edits to the system's file
  // are not seen by the running process.
  static const MediaTypes registry = [] {
    MediaTypes t = MediaTypes::builtIn();
    std::ifstream in("/etc/mime.types", std::ios::binary);
    if (in) {
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      t.extend(parseMimeTypes(content));
    }
    return t;
  }();
  return registry;
}

std::optional<std::string_view> typeByExtension(std::string_view extension) {
  return mediaTypes().lookup(extension);
}

// Scans back to the last dot of the last path segment: "a/b.tar.gz" gives ".gz", "a.d/b" gives
// nothing because the slash stops it, and ".profile" counts as all extension.
std::string_view extensionOf(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace zk::http
