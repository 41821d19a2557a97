/*
 * Compares the validators a request carries with those of the current representation, to choose
 * between a normal answer, 304 and 412 and to decide whether a range may be served. Tag headers go
 * through etagListMatches, which takes lists apart with readEntityTag; dates go through
 * parseHttpDate. A tag header that is present and not blank shuts out its date counterpart, even
 * when its tags are malformed.
 */
#include "http/files/conditional.hpp"

#include "http/codec/http_date.hpp"

namespace zk::http {
namespace {

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// One entity-tag at the start of `s`; `s` is advanced past it.
std::optional<EntityTag> readEntityTag(std::string_view& s) {
  // On failure `s` may already have lost its W/ prefix, so callers give up instead of reading on.
  EntityTag tag;
  if (s.starts_with("W/")) {
    tag.weak = true;
    s.remove_prefix(2);
  }
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::size_t close = s.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 1; i < close; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The unsigned cast matters: bytes from 0x80 up are allowed, but as negative chars they would
    // fall below 0x23.
    if (c != 0x21 && (c < 0x23 || c == 0x7f)) return std::nullopt;  // etagc
  }
  tag.opaque = s.substr(0, close + 1);
  s.remove_prefix(close + 1);
  return tag;
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

bool etagListMatches(std::string_view list, std::optional<std::string_view> etag, bool strong) {
  list = trimOws(list);
  // Tested before `etag`, so "*" matches even when the representation has no tag.
  if (list == "*") return true;
  if (!etag) return false;
  std::string_view current_text = *etag;
  auto current = readEntityTag(current_text);
  if (!current || !trimOws(current_text).empty()) return false;
  while (true) {
    list = trimOws(list);
    if (list.empty()) return false;
    // Skips empty elements, so `, ,"a"` reads as `"a"`.
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    auto tag = readEntityTag(list);
    if (!tag) return false;
    const bool same = tag->opaque == current->opaque;
    // W/"v1" against "v1" has equal opaque parts: a match when weak, none when strong.
    if (same && (!strong || (!tag->weak && !current->weak))) return true;
    list = trimOws(list);
    // Two tags without a comma end the search, but a match found earlier in the list has already
    // counted.
    if (!list.empty() && list.front() != ',') return false;
  }
}

Precondition evaluatePreconditions(std::string_view method, const Headers& request, const Validators& current) {
  if (auto if_match = request.get("If-Match"); if_match && !trimOws(*if_match).empty()) {
    if (!etagListMatches(*if_match, current.etag, true)) return Precondition::PreconditionFailed;
  } else if (auto since = request.get("If-Unmodified-Since"); since && current.last_modified) {
    if (auto date = parseHttpDate(trimOws(*since)); date && *current.last_modified > *date) {
      return Precondition::PreconditionFailed;
    }
  }

  if (auto if_none = request.get("If-None-Match"); if_none && !trimOws(*if_none).empty()) {
    if (etagListMatches(*if_none, current.etag, false)) {
      return isGetOrHead(method) ? Precondition::NotModified : Precondition::PreconditionFailed;
    }
  } else if (auto since = request.get("If-Modified-Since"); since && current.last_modified && isGetOrHead(method)) {
    // Equality counts as unchanged: a copy dated 100 is current for a file modified at 100, not at
    // 101.
    if (auto date = parseHttpDate(trimOws(*since)); date && *current.last_modified <= *date) {
      return Precondition::NotModified;
    }
  }
  return Precondition::Proceed;
}

bool ifRangeAllowsPartial(const Headers& request, const Validators& current) {
  auto if_range = request.get("If-Range");
  if (!if_range) return true;
  std::string_view value = trimOws(*if_range);
  if (value.starts_with("\"") || value.starts_with("W/")) {
    std::string_view rest = value;
    auto tag = readEntityTag(rest);
    if (!tag || !trimOws(rest).empty() || tag->weak) return false;
    // The value is now known to be one strong tag, so the list holds a single candidate.
    return etagListMatches(value, current.etag, true);
  }
  auto date = parseHttpDate(value);
  return date && current.last_modified && *date == *current.last_modified;
}

}  // namespace zk::http
