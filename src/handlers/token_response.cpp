#include "handlers/token_response.hpp"

#include <nlohmann/json.hpp>
#include <regex>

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

std::string typeName(const json& v) { return v.type_name(); }

Status readString(const json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) {
    return Error("json: cannot unmarshal " + typeName(v) + " into field tokenResponse." + std::string(key) +
                 " of type string");
  }
  out = v.get<std::string>();
  return std::nullopt;
}

Status readInt(const json& v, std::string_view key, std::int64_t& out) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  return Error("json: cannot unmarshal " + (v.is_number() ? std::string("number ") + v.dump() : typeName(v)) +
               " into field tokenResponse." + std::string(key) + " of type int64");
}

Status readBool(const json& v, std::string_view key, bool& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) {
    return Error("json: cannot unmarshal " + typeName(v) + " into field tokenResponse." + std::string(key) +
                 " of type bool");
  }
  out = v.get<bool>();
  return std::nullopt;
}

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
  json doc;
  try {
    doc = json::parse(body.begin(), body.end());
  } catch (const json::parse_error& e) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("EOF");
    return Error(e.what());
  }
  tokenResponse out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Error("json: cannot unmarshal " + typeName(doc) + " into value of type tokenResponse");
  for (const auto& [key, value] : doc.items()) {
    Status failure;
    switch (memberOf(key)) {
      case Member::AccessToken: failure = readString(value, "AccessToken", out.AccessToken); break;
      case Member::RefreshToken: failure = readString(value, "RefreshToken", out.RefreshToken); break;
      case Member::AccessExpire: failure = readInt(value, "AccessExpire", out.AccessExpire); break;
      case Member::RefreshExpire: failure = readInt(value, "RefreshExpire", out.RefreshExpire); break;
      case Member::LoginURL: failure = readString(value, "LoginURL", out.LoginURL); break;
      case Member::MFARequired: failure = readBool(value, "MFARequired", out.MFARequired); break;
      case Member::MFASetupRequired: failure = readBool(value, "MFASetupRequired", out.MFASetupRequired); break;
      case Member::MFASetupURL: failure = readString(value, "MFASetupURL", out.MFASetupURL); break;
      case Member::MFASetupOtpauthUrl:
        failure = readString(value, "MFASetupOtpauthUrl", out.MFASetupOtpauthUrl);
        break;
      case Member::Unknown: break;
    }
    if (failure) return *failure;
  }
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

std::string maskSecrets(std::string_view body) {
  static const std::regex secret(
      R"REGEX(("(?:accessToken|refreshToken|mfaSetupURL|mfaSetupOtpauthUrl)"\s*:\s*)"(?:[^"\\]|\\.)*")REGEX",
      std::regex::icase | std::regex::optimize);
  return std::regex_replace(std::string(body), secret, "$1\"***\"");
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
