/*
 * Turns a comma-separated list of test settings into the fields of a Behaviour and writes the
 * fields back as such a list. apply() changes the fields that a list names and leaves the rest
 * alone, so calling it once per source, weakest first, layers the sources. It stops at the first
 * bad item, with the items before it already applied. text() feeds the redirect answers, which
 * carry the remaining settings to the next request.
 */
#include "behaviour.hpp"

#include <charconv>

namespace mockapi {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// from_chars takes no leading space or sign and reports overflow, and the end check refuses
// trailing text, so "5ms", "-1" and "" give no value.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

zk::Status Behaviour::apply(std::string_view items) {
  while (!items.empty()) {
    auto comma = items.find(',');
    std::string_view item = trim(items.substr(0, comma));
    items = comma == std::string_view::npos ? std::string_view() : items.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::optional<std::uint64_t> value;
    if (eq != std::string_view::npos) {
      value = number(item.substr(eq + 1));
      if (!value) return zk::Error("mock behaviour: not a number in \"" + std::string(item) + "\"");
    }
    // A bare name or a non-zero number switches a flag on and zero switches it off, so a later
    // "gzip=0" undoes an earlier "gzip".
    auto flag = [&](bool& field) {
      field = !value || *value != 0;
      return true;
    };
    bool known = false;
    if (name == "delay" && value) {
      delay_ms = *value;
      known = true;
    } else if (name == "status" && value && *value >= 100 && *value <= 599) {
      status = static_cast<int>(*value);
      known = true;
    } else if (name == "large" && value) {
      large = *value;
      known = true;
    } else if (name == "redirect" && value) {
      redirect = *value;
      known = true;
    } else if (name == "gzip") {
      known = flag(gzip);
    } else if (name == "cookie") {
      known = flag(cookie);
    } else if (name == "empty") {
      known = flag(empty);
    } else if (name == "mfa") {
      known = flag(mfa);
    }
    if (!known) return zk::Error("mock behaviour: unknown item \"" + std::string(item) + "\"");
  }
  return std::nullopt;
}

std::string Behaviour::text() const {
  std::string out;
  auto add = [&out](const std::string& item) {
    if (!out.empty()) out += ',';
    out += item;
  };
  if (delay_ms != 0) add("delay=" + std::to_string(delay_ms));
  if (status) add("status=" + std::to_string(*status));
  if (large) add("large=" + std::to_string(*large));
  if (gzip) add("gzip");
  if (cookie) add("cookie");
  if (redirect != 0) add("redirect=" + std::to_string(redirect));
  if (empty) add("empty");
  if (mfa) add("mfa");
  return out;
}

}  // namespace mockapi
