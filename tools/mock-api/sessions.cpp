/*
 * Keeps sessions in two maps: one from access token to the full session, the other from refresh
 * token to access token. A refresh therefore takes two lookups, and both maps must change together
 * under the mutex. The public methods take that lock and then call the Locked helpers, which don't
 * lock themselves because the mutex is not recursive. Refreshing or switching organisation closes
 * the old session and opens another for the same user. One-time codes live in a separate map under
 * the same lock.
 */
#include "sessions.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace mockapi {

std::string randomToken() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: byte 0xa7 becomes "a7", so 16 bytes give 32 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Session Sessions::openLocked(const std::string& user, const std::string& org) {
  // Now and then drop the sessions that can no longer be refreshed, so that a
  // long benchmark does not grow the process without bound.
  if (++opened_ % 1024 == 0) {
    const std::int64_t now = unixNow();
    // Judged by refresh expiry, since a session whose access token has lapsed can still be
    // refreshed. The refresh entry goes first, while its token is still readable.
    std::erase_if(by_access_, [&](const auto& entry) {
      if (entry.second.refresh_expire > now) return false;
      access_by_refresh_.erase(entry.second.refresh_token);
      return true;
    });
  }
  Session s{user, org, randomToken(), randomToken(), unixNow() + access_ttl_.count(),
            unixNow() + refresh_ttl_.count()};
  by_access_[s.access_token] = s;
  access_by_refresh_[s.refresh_token] = s.access_token;
  return s;
}

void Sessions::closeLocked(const Session& session) {
  access_by_refresh_.erase(session.refresh_token);
  by_access_.erase(session.access_token);
}

Session Sessions::open(const std::string& user, const std::string& org) {
  std::lock_guard lock(mutex_);
  return openLocked(user, org);
}

std::optional<Session> Sessions::byAccessToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = by_access_.find(token);
  // The expiry second itself is already too late: with expiry 1060, the token works at 1059 and
  // not at 1060.
  if (token.empty() || it == by_access_.end() || it->second.access_expire <= unixNow()) return std::nullopt;
  return it->second;
}

std::optional<Session> Sessions::refresh(const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  auto it = access_by_refresh_.find(refresh_token);
  if (refresh_token.empty() || it == access_by_refresh_.end()) return std::nullopt;
  // A copy, because closeLocked erases the stored session while its user and org are still needed.
  // The lookup relies on both maps matching; at() would throw otherwise.
  Session old = by_access_.at(it->second);
  if (old.refresh_expire <= unixNow()) return std::nullopt;
  closeLocked(old);
  return openLocked(old.user, old.org);
}

std::optional<Session> Sessions::switchOrg(const std::string& access_token, const std::string& org) {
  std::lock_guard lock(mutex_);
  auto it = by_access_.find(access_token);
  if (access_token.empty() || it == by_access_.end() || it->second.access_expire <= unixNow()) return std::nullopt;
  Session old = it->second;
  closeLocked(old);
  return openLocked(old.user, org);
}

bool Sessions::close(const std::string& access_token) {
  std::lock_guard lock(mutex_);
  auto it = by_access_.find(access_token);
  if (it == by_access_.end()) return false;
  // The temporary copy keeps the tokens alive while closeLocked erases the entry they came from.
  closeLocked(Session(it->second));
  return true;
}

std::string Sessions::issueCode(const std::string& user) {
  std::string code = randomToken();
  std::lock_guard lock(mutex_);
  codes_[code] = user;
  return code;
}

std::optional<std::string> Sessions::redeemCode(const std::string& code) {
  std::lock_guard lock(mutex_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return std::nullopt;
  // Copied out before the erase invalidates the iterator.
  std::string user = it->second;
  codes_.erase(it);
  return user;
}

}  // namespace mockapi
