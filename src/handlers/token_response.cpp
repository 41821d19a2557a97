#include "handlers/token_response.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "http/headers.hpp"

namespace zk::handlers {
namespace {

using json = nlohmann::json;

enum class Member { AccessToken, RefreshToken, AccessExpire, RefreshExpire, LoginURL, MFARequired,
                    MFASetupRequired, MFASetupURL, MFASetupOtpauthUrl, Unknown };

struct MemberName {
  std::string_view key;
  Member member;
};

constexpr MemberName kMembers[] = {
    {"accessToken", Member::AccessToken},     {"refreshToken", Member::RefreshToken},
    {"accessExpire", Member::AccessExpire},   {"refreshExpire", Member::RefreshExpire},
    {"loginURL", Member::LoginURL},           {"mfaRequired", Member::MFARequired},
    {"mfaSetupRequired", Member::MFASetupRequired}, {"mfaSetupURL", Member::MFASetupURL},
    {"mfaSetupOtpauthUrl", Member::MFASetupOtpauthUrl},
};

Member memberOf(std::string_view key) {
  for (const auto& m : kMembers) {
    if (m.key == key) return m.member;
  }
  for (const auto& m : kMembers) {
    if (http::equalsIgnoreCase(m.key, key)) return m.member;
  }
  return Member::Unknown;
}

// What the decoder reports for a member whose JSON value has the wrong type.
Error typeError(std::string_view found, std::string_view field, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(found) + " into field tokenResponse." + std::string(field) +
               " of type " + std::string(type));
}

// The kind of a parse failure without the text it was reading: the library's
// message quotes the input after "; last read:", and the input may be a token.
std::string parseFailureKind(const nlohmann::detail::exception& e) {
  if (e.id == 406) return "number out of range";
  std::string_view what = e.what();
  auto at = what.find("syntax error");
  if (at == std::string_view::npos) return "error " + std::to_string(e.id);
  what = what.substr(at);
  return std::string(what.substr(0, what.find("; last read:")));
}

// Reads the members of the top-level object straight from the parser's
// events, in document order (a later duplicate wins); nested values are only
// counted through.
class TokenReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit TokenReader(tokenResponse& out) : out_(out) {}

  bool null() { return true; }  // leaves the member as it is
  bool boolean(bool v) {
    if (!atMember()) return topLevel("boolean");
    if (member_ == Member::MFARequired) {
      out_.MFARequired = v;
    } else if (member_ == Member::MFASetupRequired) {
      out_.MFASetupRequired = v;
    } else {
      mismatch("boolean");
    }
    return true;
  }
  bool number_integer(number_integer_t v) { return integer(v); }
  bool number_unsigned(number_unsigned_t v) {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) {
      if (!atMember()) return topLevel("number");
      mismatch("number " + std::to_string(v));
      return true;
    }
    return integer(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t& text) {
    if (!atMember()) return topLevel("number");
    mismatch("number " + shownNumber(text));
    return true;
  }
  bool string(string_t& v) {
    if (!atMember()) return topLevel("string");
    switch (member_) {
      case Member::AccessToken: out_.AccessToken = std::move(v); break;
      case Member::RefreshToken: out_.RefreshToken = std::move(v); break;
      case Member::LoginURL: out_.LoginURL = std::move(v); break;
      case Member::MFASetupURL: out_.MFASetupURL = std::move(v); break;
      case Member::MFASetupOtpauthUrl: out_.MFASetupOtpauthUrl = std::move(v); break;
      default: mismatch("string");
    }
    return true;
  }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return open("object"); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_array() { return close(); }
  bool key(string_t& name) {
    if (depth_ == 1) member_ = memberOf(name);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // The parser counts the bytes read, the failing one included: the offset
    // given is that of the failing byte (the body's size at its end).
    syntax_ = Error("invalid JSON at byte " + std::to_string(position == 0 ? 0 : position - 1) + ": " +
                    parseFailureKind(e));
    return false;
  }

  // The first failure: a syntax error wins over a type mismatch.
  Status failure() const { return syntax_ ? syntax_ : mismatch_; }

 private:
  // A value of a top-level object's member is being read.
  bool atMember() const { return depth_ == 1 && top_is_object_; }
  bool topLevel(std::string_view type) {
    if (depth_ == 0) {
      keepFirst(Error("json: cannot unmarshal " + std::string(type) + " into value of type tokenResponse"));
    }
    return true;
  }
  bool open(std::string_view type) {
    if (depth_ == 0) {
      top_is_object_ = type == "object";
      if (!top_is_object_) topLevel(type);
    } else if (atMember()) {
      mismatch(std::string(type));
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool integer(std::int64_t v) {
    if (!atMember()) return topLevel("number");
    if (member_ == Member::AccessExpire) {
      out_.AccessExpire = v;
    } else if (member_ == Member::RefreshExpire) {
      out_.RefreshExpire = v;
    } else {
      mismatch("number");
    }
    return true;
  }
  // A member value of the wrong type; unknown members take any.
  void mismatch(const std::string& found) {
    switch (member_) {
      case Member::AccessToken: keepFirst(typeError(typeOf(found), "AccessToken", "string")); break;
      case Member::RefreshToken: keepFirst(typeError(typeOf(found), "RefreshToken", "string")); break;
      case Member::LoginURL: keepFirst(typeError(typeOf(found), "LoginURL", "string")); break;
      case Member::MFASetupURL: keepFirst(typeError(typeOf(found), "MFASetupURL", "string")); break;
      case Member::MFASetupOtpauthUrl:
        keepFirst(typeError(typeOf(found), "MFASetupOtpauthUrl", "string"));
        break;
      case Member::AccessExpire: keepFirst(typeError(found, "AccessExpire", "int64")); break;
      case Member::RefreshExpire: keepFirst(typeError(found, "RefreshExpire", "int64")); break;
      case Member::MFARequired: keepFirst(typeError(typeOf(found), "MFARequired", "bool")); break;
      case Member::MFASetupRequired: keepFirst(typeError(typeOf(found), "MFASetupRequired", "bool")); break;
      case Member::Unknown: break;
    }
  }
  // A number as an error names it. The API writes it, and the error reaches
  // the log: one of absurd length is cut.
  static std::string shownNumber(const std::string& text) {
    constexpr std::size_t kShown = 32;
    return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
  }
  // "number 1.5" names only its type where a string or bool was expected.
  static std::string typeOf(const std::string& found) { return found.substr(0, found.find(' ')); }
  void keepFirst(Error e) {
    if (!mismatch_) mismatch_ = std::move(e);
  }

  tokenResponse& out_;
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  Member member_ = Member::Unknown;
  Status syntax_;
  Status mismatch_;
};

void appendMember(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  out += out.size() > 1 ? "," : "";
  out += jsonString(key);
  out += ':';
  out += jsonString(value);
}

void appendMember(std::string& out, std::string_view key, std::int64_t value) {
  if (value == 0) return;
  out += out.size() > 1 ? "," : "";
  out += jsonString(key);
  out += ':';
  out += std::to_string(value);
}

void appendMember(std::string& out, std::string_view key, bool value) {
  if (!value) return;
  out += out.size() > 1 ? "," : "";
  out += jsonString(key);
  out += ":true";
}

}  // namespace

Result<tokenResponse> decodeTokenResponse(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("EOF");
  tokenResponse out;
  TokenReader reader(out);
  bool parsed = false;
  try {
    parsed = json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const json::exception& e) {
    // The reader does not throw; kept so that no library failure leaves here.
    return Error("invalid JSON: " + parseFailureKind(e));
  }
  if (auto failure = reader.failure()) return *failure;
  if (!parsed) return Error("invalid JSON");
  return out;
}

std::string encodeForBrowser(const tokenResponse& r) {
  std::string out = "{";
  appendMember(out, "accessExpire", r.AccessExpire);
  appendMember(out, "refreshExpire", r.RefreshExpire);
  appendMember(out, "loginURL", r.LoginURL);
  appendMember(out, "mfaRequired", r.MFARequired);
  appendMember(out, "mfaSetupRequired", r.MFASetupRequired);
  appendMember(out, "mfaSetupURL", r.MFASetupURL);
  appendMember(out, "mfaSetupOtpauthUrl", r.MFASetupOtpauthUrl);
  out += '}';
  return out;
}

std::string jsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copied when valid, U+FFFD otherwise; the line and
    // paragraph separators are escaped as scripts cannot hold them raw.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = len != 0 && i + len <= text.size();
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; valid && k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      valid = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (valid) {
      char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      valid = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace zk::handlers
