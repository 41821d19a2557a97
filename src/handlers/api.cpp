/*
 * Proxies browser calls to the API and keeps the session tokens in cookies. ServeHTTP turns away
 * calls that need a session but carry no access cookie; proxyRequest then builds the upstream
 * call, picks its Authorization by endpoint and relays the answer. Successful login, callback and
 * refresh answers pass through handleTokenResponse, which moves tokens from the body into cookies.
 * Endpoints are recognised by the end of the path, and the order of the checks matters. Cookies
 * and other headers must be set before respond is called.
 */
#include "handlers/api.hpp"

#include <memory>

#include "handlers/secret_mask.hpp"
#include "handlers/token_response.hpp"
#include "http/codec/form.hpp"
#include "http/codec/form_encode.hpp"
#include "http/codec/gzip.hpp"
#include "http/codec/url.hpp"
#include "http/headers.hpp"
#include "http/spare_headers.hpp"
#include "http/upstream/upstream_client.hpp"
#include "log/log.hpp"

namespace zk::handlers {
namespace {

// Measured on the final, uncompressed body: 1023 bytes go out as they are, 1024 are compressed if
// the browser accepts gzip.
constexpr std::size_t kGzipThreshold = 1024;

bool pathEndsWith(const http::Request& r, std::string_view suffix) { return r.path.ends_with(suffix); }

// The org-login pattern "/ncdn/orgs/\d+$": one or more ASCII digits ending
// the path, right after "/ncdn/orgs/".
bool matchesOrgLogin(std::string_view path) {
  // Counted from the end of the path: "/api/ncdn/orgs/42" has two digits and the rest ends in
  // "/ncdn/orgs/", so it matches. "/ncdn/orgs/42/" ends in no digit and does not.
  std::size_t digits = 0;
  while (digits < path.size() && path[path.size() - 1 - digits] >= '0' && path[path.size() - 1 - digits] <= '9') {
    ++digits;
  }
  return digits > 0 && path.substr(0, path.size() - digits).ends_with("/ncdn/orgs/");
}

// Path and query of the request target as received.
std::string targetPathAndQuery(const http::Request& r) {
  if (r.scheme.empty()) return r.target;
  std::string out = r.raw_path;
  if (r.has_query) out += "?" + r.raw_query;
  return out;
}

}  // namespace

std::string errorResponse(std::string_view text) { return "{\"error\":" + jsonString(text) + "}\n"; }

// The browser gets this fixed text only; callers log the actual cause first.
boost::asio::awaitable<void> sendServerFailure(http::ResponseWriter& w) {
  w.headers().set("Content-Type", "application/json");
  co_await http::respond(w, 500, errorResponse("Internal server error"));
}

bool APIHandler::isLogoutEndpoint(const http::Request& r) const { return pathEndsWith(r, "/auth/logout"); }
bool APIHandler::isRefreshEndpoint(const http::Request& r) const { return pathEndsWith(r, "/auth/refresh"); }
bool APIHandler::isLoginEndpoint(const http::Request& r) const { return pathEndsWith(r, "/auth/login"); }
bool APIHandler::isIDPCallbackEndpoint(const http::Request& r) const { return pathEndsWith(r, "/callback"); }
bool APIHandler::isPasswordlessLoginEndpoint(const http::Request& r) const {
  return pathEndsWith(r, "/ncdn/auth/passwordlesslogin");
}
bool APIHandler::isWhoAmIEndpoint(const http::Request& r) const { return pathEndsWith(r, "/auth/whoami"); }
// Not among the session-free endpoints of ServeHTTP: changing organisation needs an access cookie
// and goes out with the bearer token, yet its answer is treated as a login answer. Other methods
// on the same paths are plain proxy calls.
bool APIHandler::isLoginToOrgEndpoint(const http::Request& r) const {
  return r.method == "POST" && (matchesOrgLogin(r.path) || pathEndsWith(r, "/auth/select-org"));
}
bool APIHandler::isBrowserExcluded(const http::Request& r) const { return config_.isBrowserSecExcluded(r.path); }

// Only the first configured host is used, and front() requires that the list is not empty. The
// entry must include the scheme, since proxyRequest refuses a URL without http or https.
const std::string& APIHandler::getHost() const { return config_.APIHosts.front(); }

std::string APIHandler::getClientIP(const http::Request& r) const {
  auto forwarded = r.headers.get("X-Forwarded-For");
  if (forwarded && !forwarded->empty()) return std::string(*forwarded);
  return r.remote_address;
}

boost::asio::awaitable<void> APIHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  std::string accessToken;
  if (!config_.CookieAccessName.empty()) {
    // A missing cookie and an empty one both end up as an empty token.
    accessToken = http::findCookie(r.headers, config_.CookieAccessName).value_or("");
  }
  // These calls may arrive without an access token, because they create, renew or end a session,
  // ask about it, or are on the exclusion list. For the others only the presence of a token is
  // checked here; judging it is left to the API.
  bool sessionFree = isLogoutEndpoint(r) || isRefreshEndpoint(r) || isLoginEndpoint(r) || isIDPCallbackEndpoint(r) ||
                     isPasswordlessLoginEndpoint(r) || isWhoAmIEndpoint(r) || isBrowserExcluded(r);
  if (accessToken.empty() && !sessionFree) {
    co_await sendAuthFailure(w, r);
    co_return;
  }
  if (log::Enabled(log::kDebug)) {
    log::Debug("Proxy start for: ", r.method, maskQuerySecrets(getHost() + targetPathAndQuery(r)));
  }
  co_await proxyRequest(w, r, accessToken);
}

boost::asio::awaitable<void> APIHandler::sendAuthFailure(http::ResponseWriter& w, const http::Request& r) const {
  if (log::Enabled(log::kInfo)) {
    log::Info("API Call without authentication", r.method, maskQuerySecrets(r.target));
  }
  w.headers().set("Content-Type", "application/json");
  co_await http::respond(w, 401, errorResponse("Authentication required"));
}

boost::asio::awaitable<void> APIHandler::proxyRequest(http::ResponseWriter& w, http::Request& r,
                                                      const std::string& accessToken) const {
  // The scheme the browser sees, used for the callback and redirect addresses. The upstream scheme
  // comes from getHost() instead.
  const std::string scheme = config_.secureTransport() ? "https" : "http";
  std::string url = getHost() + targetPathAndQuery(r);
  // Taken apart in place: only checked here, and its query read for a login.
  auto parsed = http::splitUrl(url);
  if (!parsed || parsed->host.empty() ||
      (!http::equalsIgnoreCase(parsed->scheme, "http") && !http::equalsIgnoreCase(parsed->scheme, "https"))) {
    log::Error("Cannot create new proxy request for:", r.method, maskQuerySecrets(url),
               zk::Error("invalid upstream URL"));
    co_await sendServerFailure(w);
    co_return;
  }

  http::UpstreamRequest upstream;
  // Nothing copies the browser's own headers, its cookies among them, into this call. A header the
  // API needs has to be added explicitly below.
  upstream.headers = http::takeSpareHeaders();
  upstream.method = r.method;
  upstream.timeout = config_.APITimeout;
  upstream.insecure_tls = config_.APITLSInsecure;
  auto declared = r.body->content_length();
  // An unknown length still passes the body on, since there may be content; only a declared length
  // of 0 leaves it out.
  if (!declared || *declared > 0) upstream.body = r.body;
  upstream.headers.add("X-Requested-With", "Zentrik-Controller-UI-Server");
  upstream.headers.add("X-Forwarded-For", getClientIP(r));

  // A login that brings its own Authorization has it passed on unchanged. Without one, the API is
  // told through the callback parameter where the browser should return.
  if (isLoginEndpoint(r) || isIDPCallbackEndpoint(r) || isPasswordlessLoginEndpoint(r)) {
    auto authorization = r.headers.get("Authorization");
    if (authorization && !authorization->empty()) {
      log::Debug("Proxy adding basic authentication for login");
      upstream.headers.add("Authorization", *authorization);
    } else {
      std::string callback = scheme + "://" + r.host + "/api/v1/orgs/_ID_/callback";
      // The query is read before url is reassigned, because parsed was taken apart in place from
      // url.
      auto query = http::parseUrlEncodedForm(parsed->raw_query);
      query.emplace_back("callback", callback);
      // Without a "?" find gives npos and the whole URL is the base. Otherwise the old query is
      // cut off here, as its parameters are already in the re-encoded one.
      std::string base = url.substr(0, url.find('?'));
      url = base + "?" + http::encodeFormSorted(std::move(query));
      log::Debug("Setting the callback url to: ", callback);
    }
  } else if (isRefreshEndpoint(r)) {
    log::Debug("Proxy adding refresh authentication for refresh call");
    upstream.headers.add("Authorization",
                         "refresh " + http::findCookie(r.headers, config_.CookieRefreshName).value_or(""));
  } else if (!isBrowserExcluded(r)) {
    log::Debug("Proxy adding bearer authentication for calls");
    upstream.headers.add("Authorization", "bearer " + accessToken);
  }
  // Assigned only now because the login branch may have rewritten url, which is itself kept for
  // the log lines below.
  upstream.url = url;

  if (isLogoutEndpoint(r)) {
    // The browser's session ends here whatever the API answers; the API is
    // still told so that it can end the session on its side.
    removeAuthCookies(w);
    w.headers().set("Content-Type", "application/json");
    co_await http::respond(w, 200, "");
    // The browser already has its answer, so the outcome of this call can only be logged.
    auto result = co_await http::fetchUpstream(std::move(upstream));
    if (result) {
      log::Debug("Logout response: ", result->status);
    } else {
      log::Error("Cannot perform request for: ", r.method, maskQuerySecrets(url),
                 maskQuerySecrets(result.error().message()));
    }
    co_return;
  }

  // Only logout's call outlives its browser: any other answer is for nobody
  // once the browser has gone.
  upstream.client_gone = r.client_gone;
  auto result = co_await http::fetchUpstream(std::move(upstream));
  if (!result) {
    log::Error("Cannot perform request for: ", r.method, maskQuerySecrets(url),
               maskQuerySecrets(result.error().message()));
    // Once the browser has gone there is nobody to answer. Without a client_gone signal it is
    // assumed to be still there.
    if (!r.client_gone || !r.client_gone->happened()) co_await sendServerFailure(w);
    co_return;
  }
  http::UpstreamResponse& response = *result;
  http::KeepSpareHeaders keep_answer_headers(response.headers);
  if (response.body_error) {
    log::Error("Failed to read response body from proxy", maskQuerySecrets(response.body_error->message()));
    co_await sendServerFailure(w);
    co_return;
  }
  std::string body = std::move(response.body);

  // Only a 200 can carry tokens to intercept. Other statuses skip this step, so a refused login
  // reaches the browser with the API's own status and body.
  if (response.status == 200) {
    const char* failure_text = nullptr;
    bool intercepted = true;
    bool idp = false;
    if (isLoginEndpoint(r)) {
      if (log::Enabled(log::kDebug)) log::Debug("Resp login: ", maskSecrets(body));
      failure_text = "Error at login: ";
    } else if (isPasswordlessLoginEndpoint(r) && !body.empty()) {
      if (log::Enabled(log::kDebug)) log::Debug("Resp login: ", maskSecrets(body));
      failure_text = "Error at login: ";
    } else if (isLoginToOrgEndpoint(r)) {
      failure_text = "Error at login: ";
    } else if (isIDPCallbackEndpoint(r)) {
      if (log::Enabled(log::kDebug)) log::Debug("Resp IDP Callback: ", maskSecrets(body));
      failure_text = "Error at IDP Callback: ";
      idp = true;
    } else if (isRefreshEndpoint(r)) {
      if (log::Enabled(log::kDebug)) log::Debug("Resp refresh: ", maskSecrets(body));
      failure_text = "Error at refresh: ";
    } else {
      intercepted = false;
    }
    if (intercepted) {
      auto relayed = handleTokenResponse(w, body);
      // On failure the body is withheld, since it could not be processed and may still contain
      // tokens.
      if (!relayed) {
        log::Error(failure_text, relayed.error());
        co_await sendServerFailure(w);
        co_return;
      }
      // The callback is answered with a redirect in place of the body. The cookies added by
      // handleTokenResponse travel with the 302, so the session exists when the next page loads.
      if (idp) {
        w.headers().set("Location", scheme + "://" + r.host + "/login/idp");
        co_await http::respond(w, 302, "");
        co_return;
      }
      // From here on body is the version meant for the browser; the original is no longer sent.
      body = std::move(relayed.value());
    }
  } else if (isRefreshEndpoint(r)) {
    if (log::Enabled(log::kDebug)) log::Debug("Error resp refresh: ", maskSecrets(body));
    removeAuthCookies(w);
  }

  // Of the API's answer headers, only this one is passed on.
  auto query_count = response.headers.get("X-Query-Count");
  if (query_count && !query_count->empty()) w.headers().set("X-Query-Count", *query_count);
  auto accept_encoding = r.headers.get("Accept-Encoding");
  if (accept_encoding && accept_encoding->find("gzip") != std::string_view::npos && body.size() >= kGzipThreshold) {
    auto packed = http::gzipCompress(body);
    if (!packed) {
      log::Error("failed to gzip resp body ", packed.error());
      co_await sendServerFailure(w);
      co_return;
    }
    body = std::move(packed.value());
    w.headers().set("Content-Encoding", "gzip");
    w.headers().add("Vary", "Accept-Encoding");
  }
  w.headers().set("Content-Type", "application/json");
  co_await http::respond(w, response.status, body);
}

// Returns the body to send to the browser and adds the session cookies to w as a side effect.
// Decoding comes first, so an answer that cannot be read sets no cookie.
Result<std::string> APIHandler::handleTokenResponse(http::ResponseWriter& w, const std::string& body) const {
  log::Debug("Proxy altering login response and setting auth cookies");
  auto decoded = decodeTokenResponse(body);
  if (!decoded) {
    log::Error("Failed to decode json for login", decoded.error());
    return decoded.error();
  }
  const tokenResponse& tr = decoded.value();
  if (!tr.LoginURL.empty()) {
    // The browser is sent to an identity provider: no session yet. Relayed
    // as received unless it carries tokens, which scripts must never see.
    if (tr.AccessToken.empty() && tr.RefreshToken.empty()) return body;
    return encodeForBrowser(tr);
  }
  // The names are bound by position and must follow the order in which getAuthCookies returns the
  // cookies.
  auto [loggedIn, access, refresh] = getAuthCookies(tr.AccessToken, tr.RefreshToken, tr.AccessExpire, tr.RefreshExpire);
  // The logged-in marker is set only together with an access token, so it does not announce a
  // session without one.
  if (!access.value.empty()) {
    http::addCookie(w.headers(), loggedIn);
    http::addCookie(w.headers(), access);
  }
  // An answer without a refresh token adds no refresh cookie, because an empty one would overwrite
  // the cookie the browser already holds.
  if (!tr.RefreshToken.empty()) http::addCookie(w.headers(), refresh);
  return encodeForBrowser(tr);
}

// Browsers identify a cookie by name, domain and path, so removal goes through getAuthCookies to
// use the same three as when the cookies were set. The maximum age of 0 then makes each expire at
// once.
void APIHandler::removeAuthCookies(http::ResponseWriter& w) const {
  for (auto& cookie : getAuthCookies("", "", 0, 0)) {
    cookie.max_age = 0;
    http::addCookie(w.headers(), cookie);
  }
}

// The first cookie holds no token, only the refresh expiry as text: a refreshExpire of 5000 gives
// the value "5000". It is the one scripts can read, while both tokens are http_only. The marker
// shares its expiry with the refresh cookie and may therefore outlast the access cookie.
std::array<http::Cookie, 3> APIHandler::getAuthCookies(const std::string& accessToken, const std::string& refreshToken,
                                                       std::int64_t accessExpire, std::int64_t refreshExpire) const {
  auto cookie = [&](const std::string& name, const std::string& value, bool httpOnly, std::int64_t expires) {
    http::Cookie c;
    c.name = name;
    c.value = value;
    c.path = config_.CookiePath;
    c.domain = config_.CookieDomain;
    c.expires = expires;
    c.secure = config_.secureTransport();
    c.http_only = httpOnly;
    c.same_site = http::SameSite::Strict;
    return c;
  };
  return {cookie(config_.CookieLoggedInName, std::to_string(refreshExpire), false, refreshExpire),
          cookie(config_.CookieAccessName, accessToken, true, accessExpire),
          cookie(config_.CookieRefreshName, refreshToken, true, refreshExpire)};
}

http::Handler makeAPIHandler(const config::Config& config) {
  // Copies of the returned handler share this one object. The coroutine started by ServeHTTP works
  // on it through a plain pointer, so a copy has to live until the call has finished.
  auto handler = std::make_shared<const APIHandler>(config);
  return [handler](http::ResponseWriter& w, http::Request& r) { return handler->ServeHTTP(w, r); };
}

}  // namespace zk::handlers
