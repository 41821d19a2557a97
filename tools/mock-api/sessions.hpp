#pragma once
// The mock API's sessions, in memory: random access and refresh tokens with
// their expiry, and one-time codes of its pretend identity provider. Safe to
// use from the server's threads at once.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace mockapi {

struct Session {
  std::string user;
  std::string org;
  std::string access_token;
  std::string refresh_token;
  std::int64_t access_expire = 0;   // Unix seconds
  std::int64_t refresh_expire = 0;  // Unix seconds
};

class Sessions {
 public:
  Sessions(std::chrono::seconds access_ttl, std::chrono::seconds refresh_ttl)
      : access_ttl_(access_ttl), refresh_ttl_(refresh_ttl) {}

  // A new session with fresh tokens.
  Session open(const std::string& user, const std::string& org);
  // The session of an access token that is known and not expired.
  std::optional<Session> byAccessToken(const std::string& token);
  // Replaces the session of a valid refresh token by a new one with fresh
  // tokens (the old tokens stop working); absent for an unknown or expired token.
  std::optional<Session> refresh(const std::string& refresh_token);
  // Replaces the session of a valid access token by one for another organisation.
  std::optional<Session> switchOrg(const std::string& access_token, const std::string& org);
  // Ends the session of an access token; false when there was none.
  bool close(const std::string& access_token);

  // A one-time code of the identity provider for `user`.
  std::string issueCode(const std::string& user);
  // The user of a code issued and not used yet; the code is used up.
  std::optional<std::string> redeemCode(const std::string& code);

 private:
  Session openLocked(const std::string& user, const std::string& org);
  void closeLocked(const Session& session);

  std::chrono::seconds access_ttl_;
  std::chrono::seconds refresh_ttl_;
  std::mutex mutex_;
  std::unordered_map<std::string, Session> by_access_;
  std::unordered_map<std::string, std::string> access_by_refresh_;
  std::unordered_map<std::string, std::string> codes_;
  std::uint64_t opened_ = 0;
};

// 16 random bytes (OpenSSL RAND_bytes) in lower-case hexadecimal.
std::string randomToken();
// Seconds since the Unix epoch.
std::int64_t unixNow();

}  // namespace mockapi
