#include "handlers/secret_mask.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "handlers/token_response.hpp"
#include "http/codec/url.hpp"
#include "http/headers.hpp"

namespace zk::handlers {
namespace {

constexpr std::array<std::string_view, 4> kSecretMembers = {"accessToken", "refreshToken", "mfaSetupURL",
                                                            "mfaSetupOtpauthUrl"};
constexpr std::array<std::string_view, 2> kSecretParameters = {"code", "state"};
constexpr std::string_view kMaskedString = "\"***\"";
constexpr std::string_view kMasked = "***";
// The longest spelling of a secret member name: every letter as \uXXXX.
constexpr std::size_t kLongestSecretLiteral = 2 + 6 * 18;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isStructural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  return i;
}

// The index after the string literal whose opening quote is at `at`, or npos
// when it is not closed. A backslash always takes the next byte with it.
std::size_t stringEnd(std::string_view s, std::size_t at) {
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The text a string literal of valid JSON (quotes included) stands for.
std::string decodeLiteral(std::string_view literal) {
  auto value = nlohmann::json::parse(literal, nullptr, /*allow_exceptions=*/false);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Whether a decoded member name is one of the secret ones. Letter case does
// not count, and neither do the two non-ASCII letters that JSON decoders fold
// onto ASCII ones (the long s and the Kelvin sign).
bool isSecretMember(std::string_view literal) {
  if (literal.size() > kLongestSecretLiteral) return false;
  std::string name = decodeLiteral(literal);
  std::string folded;
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::string_view rest = std::string_view(name).substr(i);
    if (rest.starts_with("\xC5\xBF")) {
      folded += 's';
      i += 1;
    } else if (rest.starts_with("\xE2\x84\xAA")) {
      folded += 'k';
      i += 2;
    } else {
      folded += name[i];
    }
  }
  for (auto secret : kSecretMembers) {
    if (http::equalsIgnoreCase(folded, secret)) return true;
  }
  return false;
}

// The index after the value of valid JSON that starts at `at`.
std::size_t valueEnd(std::string_view s, std::size_t at) {
  if (at >= s.size()) return at;
  if (s[at] == '"') {
    std::size_t end = stringEnd(s, at);
    return end == std::string_view::npos ? s.size() : end;
  }
  if (s[at] == '{' || s[at] == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < s.size();) {
      char c = s[i];
      if (c == '"') {
        std::size_t end = stringEnd(s, i);
        if (end == std::string_view::npos) return s.size();
        i = end;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return s.size();
  }
  std::size_t i = at;
  while (i < s.size() && !isStructural(s[i]) && !isJsonSpace(s[i])) ++i;
  return i;
}

// A string value of valid JSON, with the identity-provider parameters of any
// URL it holds masked (e.g. the state in a login URL). It is read decoded, so
// an escaped "&" or "=" hides nothing; a value without secrets keeps its
// spelling.
void appendStringValue(std::string& out, std::string_view literal) {
  if (literal.find('=') == std::string_view::npos && literal.find('\\') == std::string_view::npos) {
    out.append(literal);
    return;
  }
  std::string text = decodeLiteral(literal);
  std::string masked = maskQuerySecrets(text);
  if (masked == text) {
    out.append(literal);
  } else {
    out += jsonString(masked);
  }
}

// Valid JSON: copied as it is, except the values of secret members and the
// identity-provider parameters in string values.
std::string maskValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    std::size_t end = stringEnd(s, i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view literal = s.substr(i, end - i);
    std::size_t colon = skipSpace(s, end);
    if (colon >= s.size() || s[colon] != ':') {
      appendStringValue(out, literal);
      i = end;
      continue;
    }
    out.append(literal);
    if (isSecretMember(literal)) {
      std::size_t value = skipSpace(s, colon + 1);
      out.append(s.substr(end, value - end));
      out += kMaskedString;
      i = valueEnd(s, value);
      continue;
    }
    i = end;
  }
  return out;
}

bool isJsonNumber(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !isDigit(t[i])) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < t.size() && isDigit(t[i])) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (i >= t.size() || !isDigit(t[i])) return false;
    while (i < t.size() && isDigit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size() || !isDigit(t[i])) return false;
    while (i < t.size() && isDigit(t[i])) ++i;
  }
  return i == t.size();
}

// Text that is not JSON: where its strings begin and end cannot be trusted,
// so no string, name or other word of it is shown; structure, numbers and
// the literals stay to tell its shape.
std::string maskInvalid(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (isStructural(c) || isJsonSpace(c)) {
      out += c;
      ++i;
    } else if (c == '"') {
      out += kMaskedString;
      std::size_t end = stringEnd(s, i);
      if (end == std::string_view::npos) break;
      i = end;
    } else {
      std::size_t end = i;
      while (end < s.size() && !isStructural(s[end]) && !isJsonSpace(s[end]) && s[end] != '"') ++end;
      std::string_view word = s.substr(i, end - i);
      if (isJsonNumber(word) || word == "true" || word == "false" || word == "null") {
        out.append(word);
      } else {
        out += kMasked;
      }
      i = end;
    }
  }
  return out;
}

// The end of a query parameter's name or value that starts at `at`.
std::size_t queryPartEnd(std::string_view s, std::size_t at, bool name) {
  std::size_t i = at;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '&' || c == '#' || c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
    if (name && (c == '=' || c == '?')) break;
  }
  return i;
}

bool isSecretParameter(std::string_view raw_name) {
  // The longest spelling of a secret name: every letter as %XX.
  if (raw_name.size() > 3 * 5) return false;
  // As the form decoding reads it: "+" a blank, %XX a byte.
  std::string name = http::percentDecode(raw_name, /*plus_as_space=*/true).value_or(std::string(raw_name));
  for (auto secret : kSecretParameters) {
    if (http::equalsIgnoreCase(name, secret)) return true;
  }
  return false;
}

}  // namespace

std::string maskSecrets(std::string_view body) {
  if (nlohmann::json::accept(body.begin(), body.end())) return maskValid(body);
  return maskInvalid(body);
}

std::string maskQuerySecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    out += c;
    ++i;
    if (c != '?' && c != '&') continue;
    std::size_t name_end = queryPartEnd(text, i, true);
    if (name_end < text.size() && text[name_end] == '=' && isSecretParameter(text.substr(i, name_end - i))) {
      out.append(text.substr(i, name_end + 1 - i));
      out += kMasked;
      i = queryPartEnd(text, name_end + 1, false);
    }
  }
  return out;
}

}  // namespace zk::handlers
