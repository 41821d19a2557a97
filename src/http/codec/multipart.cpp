#include "http/codec/multipart.hpp"

#include <string>

#include "http/codec/media_type.hpp"
#include "http/headers.hpp"

namespace zk::http {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The text up to the next line end, without it; `s` moves past the line end.
// Absent when no line end follows.
std::optional<std::string_view> takeLine(std::string_view& s) {
  std::size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = s.substr(0, nl);
  s.remove_prefix(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

enum class Delimiter { None, Open, Close };

// What `rest` (the bytes right after "--boundary") makes of a delimiter: "--"
// closes, blanks up to the line end open a part.
Delimiter delimiterKind(std::string_view rest) {
  if (rest.starts_with("--")) return Delimiter::Close;
  std::size_t i = 0;
  while (i < rest.size() && isBlank(rest[i])) ++i;
  if (rest.substr(i).starts_with("\r\n") || rest.substr(i).starts_with("\n")) return Delimiter::Open;
  return Delimiter::None;
}

// Reads a part's header block; absent when it does not end with an empty line.
std::optional<Headers> takeHeaders(std::string_view& s) {
  Headers headers;
  for (;;) {
    auto line = takeLine(s);
    if (!line) return std::nullopt;
    if (line->empty()) return headers;
    if (isBlank(line->front())) {
      // A folded continuation of the previous field.
      if (headers.empty()) return std::nullopt;
      continue;  // continuation lines carry nothing this reader needs
    }
    std::size_t colon = line->find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view value = line->substr(colon + 1);
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
    headers.add(line->substr(0, colon), value);
  }
}

}  // namespace

std::optional<FormValues> parseMultipartForm(std::string_view body, std::string_view boundary) {
  if (boundary.empty() || boundary.size() > kMaxMultipartBoundary) return std::nullopt;
  const std::string dash_boundary = "--" + std::string(boundary);

  // Skip the preamble up to the opening delimiter line.
  std::string_view s = body;
  std::string line_end;
  for (;;) {
    if (s.starts_with(dash_boundary)) {
      std::string_view rest = s.substr(dash_boundary.size());
      Delimiter kind = delimiterKind(rest);
      if (kind == Delimiter::Close) return FormValues{};
      if (kind == Delimiter::Open) {
        std::size_t nl = rest.find('\n');
        line_end = nl > 0 && rest[nl - 1] == '\r' ? "\r\n" : "\n";
        s = rest.substr(nl + 1);
        break;
      }
    }
    if (!takeLine(s)) return std::nullopt;
  }

  // Each part ends where a line end is followed by the delimiter.
  const std::string delimiter = line_end + dash_boundary;
  FormValues values;
  for (;;) {
    auto headers = takeHeaders(s);
    if (!headers) return std::nullopt;
    std::size_t from = 0;
    std::size_t end = 0;
    Delimiter kind = Delimiter::None;
    while (kind == Delimiter::None) {
      end = s.find(delimiter, from);
      if (end == std::string_view::npos) return std::nullopt;
      kind = delimiterKind(s.substr(end + delimiter.size()));
      from = end + 1;
    }
    std::string_view content = s.substr(0, end);
    std::string_view rest = s.substr(end + delimiter.size());

    if (auto disposition_text = headers->get("Content-Disposition")) {
      auto disposition = parseMediaType(*disposition_text);
      if (disposition && disposition->type == "form-data") {
        auto name = disposition->param("name");
        auto filename = disposition->param("filename");
        if (name && !name->empty() && (!filename || filename->empty())) {
          values.emplace_back(std::string(*name), std::string(content));
        }
      }
    }

    if (kind == Delimiter::Close) return values;
    takeLine(rest);  // the blanks and line end after the delimiter
    s = rest;
  }
}

}  // namespace zk::http
