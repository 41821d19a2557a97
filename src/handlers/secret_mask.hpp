#pragma once
// Texts for the log with their secrets taken out: the token members of an API
// answer, and the identity-provider values of a request target. Pure
// functions over bytes, one linear pass each, whatever the input holds.

#include <string>
#include <string_view>

namespace zk::handlers {

// A body for the log with the values of the token and MFA-secret members
// ("accessToken", "refreshToken", "mfaSetupURL", "mfaSetupOtpauthUrl") written
// as "***", and so are the identity-provider parameters "code" and "state" of
// any URL in a string value (as maskQuerySecrets; the string is read decoded).
// The names are compared as JSON decodes them, so escapes and letter case do
// not hide a member; everything else keeps its spelling. A body that is
// not valid JSON cannot be read that way: it keeps only its structure, numbers
// and literals, and every string or other text in it becomes "***".
std::string maskSecrets(std::string_view body);

// The text with the values of the query parameters "code" and "state" (the
// one-time code and state an identity provider hands to the callback) written
// as "***". Works on a bare target, a URL, or a message that quotes one.
std::string maskQuerySecrets(std::string_view text);

}  // namespace zk::handlers
