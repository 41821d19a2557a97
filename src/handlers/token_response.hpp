#pragma once
// The JSON object of the API's token responses (login, organisation switch,
// identity-provider callback, refresh): decoding, and the encoding of what is
// relayed to the browser.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zk::handlers {

struct tokenResponse {
  std::string AccessToken;         // "accessToken"
  std::string RefreshToken;        // "refreshToken"
  std::int64_t AccessExpire = 0;   // "accessExpire", Unix seconds
  std::int64_t RefreshExpire = 0;  // "refreshExpire", Unix seconds
  std::string LoginURL;            // "loginURL"
  bool MFARequired = false;        // "mfaRequired"
  bool MFASetupRequired = false;   // "mfaSetupRequired"
  std::string MFASetupURL;         // "mfaSetupURL"
  std::string MFASetupOtpauthUrl;  // "mfaSetupOtpauthUrl"
};

// Decodes a token response: a JSON object (or null); unknown members are
// ignored, member names match regardless of case, a member of the wrong type
// (a number beyond int64 or with a fraction included) is an error. The error
// of a body that does not parse names the byte position and the kind of
// fault, never the text it was reading: the text may be a token.
Result<tokenResponse> decodeTokenResponse(std::string_view body);

// The members in their fixed order, empty ones left out, no insignificant
// white space, <, > and & escaped. The tokens themselves are never part of
// it: they travel only in HttpOnly cookies, out of reach of scripts.
std::string encodeForBrowser(const tokenResponse& response);

// JSON text of a string, escaped like the standard encoder does (HTML-significant
// characters as \u003c, \u003e, \u0026; invalid UTF-8 replaced by U+FFFD).
std::string jsonString(std::string_view text);

}  // namespace zk::handlers
