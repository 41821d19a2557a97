/*
 * Answers HTTP requests with canned or session-based JSON, bent by test settings. serve() gets an
 * Answer from answer(), which reads the body, merges the settings from the options, header and
 * query, and waits out a delay. It then builds a redirect or a forced failure, or calls route(),
 * which picks the endpoint by path and method. Body size, gzip and cookie are applied to whichever
 * of these came out. Tokens and one-time codes live in the one Sessions object, so a login in one
 * request is visible to later ones.
 */
#include "mock_api.hpp"

#include <openssl/evp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "http/codec/form.hpp"
#include "http/codec/gzip.hpp"

namespace mockapi {

using zk::http::Request;
using zk::http::ResponseWriter;
using Json = nlohmann::ordered_json;

namespace {

// 16 << 20 is 16,777,216 bytes; a longer body is answered with 413.
constexpr std::size_t kMaxBody = 16 << 20;

// Compact output. The replace handler puts U+FFFD where a string is not valid UTF-8; the default
// handler would throw, and the echo endpoint passes on whatever bytes the client sent.
std::string jsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string errorBody(std::string_view text) { return jsonText(Json{{"error", text}}) + "\n"; }

// Form encoding of a query value.
std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps c >> 4 within 0 to 15 for bytes from 0x80 up, where a signed char could
  // give a negative index into kHex. ':' is 0x3A and becomes "%3A".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string encodeForm(const zk::http::FormValues& values) {
  std::string out;
  for (const auto& [name, value] : values) {
    if (!out.empty()) out += '&';
    out += formEncode(name) + "=" + formEncode(value);
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock writes three bytes per four characters and counts the zero bytes that padding
  // yields, so they are cut off here: 16 characters ending in one "=" give 12, less 1, so 11
  // bytes.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && zk::http::equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The credentials after "<scheme> " in the Authorization header; absent when
// the header is missing or has another scheme.
std::optional<std::string> credentials(const Request& r, std::string_view scheme) {
  auto value = r.headers.get("Authorization");
  // The space belongs to the prefix, so "Basic " with nothing after it gives an empty string
  // rather than no value. Login relies on this to answer 401 there instead of offering the login
  // URL.
  std::string prefix = std::string(scheme) + " ";
  if (!value || !startsWithIgnoreCase(*value, prefix)) return std::nullopt;
  return std::string(value->substr(prefix.size()));
}

// Empty text is refused, so a path that ends right after "/sample/" falls through to 404.
bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A JSON text of exactly `size` bytes (at least 2).
std::string largeJson(std::uint64_t size) {
  // The wrapping {"data":""} takes 11 bytes, so smaller sizes use a plain string, whose quotes
  // take 2: size 5 gives three x between quotes, and sizes 0 and 1 give the 2-byte empty string.
  if (size < 11) return "\"" + std::string(size < 2 ? 0 : size - 2, 'x') + "\"";
  return "{\"data\":\"" + std::string(size - 11, 'x') + "\"}";
}

// A JSON list of things of `size` bytes or a little more (one thing at most):
// varied values, so that it compresses like a real answer, not like `large`.
std::string sampleJson(std::uint64_t size) {
  static constexpr const char* kStatus[] = {"online", "offline", "degraded"};
  std::string out = "[";
  // The + 1 counts the closing bracket, so sizes 0 to 2 give "[]".
  for (std::uint64_t i = 1; out.size() + 1 < size; ++i) {
    if (i > 1) out += ',';
    // Derived from i alone, so the same size gives the same text each time. For i = 1 the name is
    // "thing-35761" and the status index is 1, "offline".
    const std::uint64_t mix = i * 2654435761u;
    out += "{\"id\":" + std::to_string(i) + ",\"name\":\"thing-" + std::to_string(mix % 100000) +
           "\",\"status\":\"" + kStatus[mix % 3] + "\",\"address\":\"10." + std::to_string(mix % 251) + "." +
           std::to_string(i % 256) + "." + std::to_string((mix >> 8) % 254 + 1) + "\",\"lastSeen\":" +
           std::to_string(1765000000 + mix % 9000000) + "}";
  }
  return out + "]";
}

}  // namespace

// options_ is declared before sessions_ and so is initialised first, which lets sessions_ read the
// lifetimes from it after the argument has been moved from.
MockApi::MockApi(MockApiOptions options)
    : options_(std::move(options)), sessions_(options_.access_ttl, options_.refresh_ttl) {}

// The lambda holds a bare this, so the MockApi must outlive the server that uses the handler.
zk::http::Handler MockApi::handler() {
  return [this](ResponseWriter& w, Request& r) { return serve(w, r); };
}

MockApi::Answer MockApi::tokens(const Session& s) const {
  Json body{{"accessToken", s.access_token},
            {"refreshToken", s.refresh_token},
            {"accessExpire", s.access_expire},
            {"refreshExpire", s.refresh_expire}};
  return Answer{200, jsonText(body), {}};
}

boost::asio::awaitable<void> MockApi::serve(ResponseWriter& w, Request& r) {
  Answer a = co_await answer(r);
  if (options_.log) std::cerr << r.method << " " << r.target << " " << a.status << std::endl;
  w.headers().set("Content-Type", "application/json");
  for (const auto& [name, value] : a.headers) w.headers().add(name, value);
  co_await zk::http::respond(w, a.status, a.body);
}

boost::asio::awaitable<MockApi::Answer> MockApi::answer(Request& r) {
  // The body is read before the settings are looked at, so an oversized one gets 413 whatever they
  // say.
  auto body = co_await zk::http::readAll(*r.body, kMaxBody);
  if (!body) co_return Answer{413, errorBody("Request body too large"), {}};

  Behaviour behaviour = options_.behaviour;
  const auto query = zk::http::parseUrlEncodedForm(r.raw_query);
  zk::Status bad;
  if (auto header = r.headers.get("X-Mock-Behaviour")) bad = behaviour.apply(*header);
  // !bad keeps an error in the header from being overwritten by a good query.
  if (auto items = zk::http::firstFormValue(query, "mock"); items && !bad) bad = behaviour.apply(*items);
  if (bad) co_return Answer{400, errorBody(bad->message()), {}};

  if (behaviour.delay_ms > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(behaviour.delay_ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  Answer a;
  // Redirect is tested before status, so "redirect=1,status=503" answers 302 first and 503 on the
  // request that follows it. Neither reaches route(), so no session is opened or closed.
  if (behaviour.redirect > 0) {
    // The same target again, with one redirect less to go.
    Behaviour next = behaviour;
    next.redirect -= 1;
    zk::http::FormValues values;
    // The old mock value is dropped because firstFormValue() would find it before the new one, and
    // the count would not go down. "page=2&mock=redirect=2" becomes "page=2&mock=redirect%3D1".
    for (const auto& pair : query) {
      if (pair.first != "mock") values.push_back(pair);
    }
    values.emplace_back("mock", next.text());
    a = Answer{302, errorBody("redirected"), {{"Location", r.raw_path + "?" + encodeForm(values)}}};
  } else if (behaviour.status) {
    a = Answer{*behaviour.status, errorBody("mock failure " + std::to_string(*behaviour.status)), {}};
  } else {
    a = route(r, *body, behaviour);
  }
  // Replaces the body and leaves status and headers alone. It runs before gzip, so the asked size
  // is the size after decoding.
  if (behaviour.large) a.body = largeJson(*behaviour.large);
  if (behaviour.gzip) {
    a.body = *zk::http::gzipCompress(a.body);
    a.headers.emplace_back("Content-Encoding", "gzip");
  }
  if (behaviour.cookie) a.headers.emplace_back("Set-Cookie", "mock-api-session=" + randomToken() + "; Path=/; HttpOnly");
  co_return a;
}

MockApi::Answer MockApi::route(const Request& r, const std::string& body, const Behaviour& behaviour) {
  const std::string& path = r.path;
  const std::string& method = r.method;
  const auto query = zk::http::parseUrlEncodedForm(r.raw_query);
  auto param = [&query](std::string_view name) {
    return std::string(zk::http::firstFormValue(query, name).value_or(""));
  };
  auto only = [&method](std::string_view allowed) { return method == allowed; };
  auto notAllowed = [](std::string_view allowed) {
    return Answer{405, errorBody("Method not allowed"), {{"Allow", std::string(allowed)}}};
  };
  auto unauthorized = [] { return Answer{401, errorBody("Authentication required"), {}}; };
  auto session = [&]() -> std::optional<Session> {
    auto token = credentials(r, "bearer");
    return token ? sessions_.byAccessToken(*token) : std::nullopt;
  };

  if (path == "/api/v1/auth/login") {
    if (!only("POST")) return notAllowed("POST");
    auto basic = credentials(r, "basic");
    if (!basic) {
      // No credentials: the user is sent to the identity provider, which
      // comes back to the callback the gateway passed along.
      std::string url = "http://" + r.host + "/mock-idp/authorize?";
      if (auto callback = zk::http::firstFormValue(query, "callback")) url += "callback=" + formEncode(*callback) + "&";
      url += "state=" + randomToken();
      return Answer{200, jsonText(Json{{"loginURL", url}}), {}};
    }
    auto decoded = base64Decode(*basic);
    if (!decoded || *decoded != options_.user + ":" + options_.password) {
      return Answer{401, errorBody("Invalid username or password"), {}};
    }
    // Reached after the password check, and no session is opened.
    if (behaviour.mfa) return Answer{200, jsonText(Json{{"mfaRequired", true}}), {}};
    return tokens(sessions_.open(options_.user, "1"));
  }

  if (path == "/api/v1/auth/select-org" ||
      (path.starts_with("/api/v1/ncdn/orgs/") && allDigits(std::string_view(path).substr(18)))) {
    if (!only("POST")) return notAllowed("POST");
    std::string org = path.starts_with("/api/v1/ncdn/orgs/") ? path.substr(18) : "1";
    if (path == "/api/v1/auth/select-org") {
      // With exceptions off, text that is not JSON gives a discarded value, which is no object, so
      // org stays "1". The number 7 and the string "7" both end up as the text 7.
      auto json = Json::parse(body, nullptr, false);
      if (json.is_object() && json.contains("orgId")) {
        org = json["orgId"].is_string() ? json["orgId"].get<std::string>() : json["orgId"].dump();
      }
    }
    auto token = credentials(r, "bearer");
    auto switched = token ? sessions_.switchOrg(*token, org) : std::nullopt;
    if (!switched) return unauthorized();
    return tokens(*switched);
  }

  if (path.starts_with("/api/v1/orgs/") && path.ends_with("/callback")) {
    if (!only("GET")) return notAllowed("GET");
    const std::string code = param("code");
    std::optional<std::string> user;
    // The fixed code is tested first and does not touch sessions_, so it can be used again and
    // again; other codes have to be redeemed there.
    if (code == kAlwaysValidCode) {
      user = options_.user;
    } else if (!code.empty()) {
      user = sessions_.redeemCode(code);
    }
    if (!user || param("state").empty()) return Answer{400, errorBody("Invalid code or state"), {}};
    return tokens(sessions_.open(*user, "1"));
  }

  if (path == "/api/v1/auth/refresh") {
    if (!only("POST")) return notAllowed("POST");
    // A refresh token travels under its own scheme, "refresh"; sent as "bearer" it counts as
    // missing here.
    auto token = credentials(r, "refresh");
    auto renewed = token ? sessions_.refresh(*token) : std::nullopt;
    if (!renewed) return Answer{401, errorBody("Invalid refresh token"), {}};
    return tokens(*renewed);
  }

  if (path == "/api/v1/auth/logout") {
    if (!only("POST")) return notAllowed("POST");
    if (auto token = credentials(r, "bearer")) sessions_.close(*token);
    return Answer{200, "{}", {}};
  }

  if (path == "/api/v1/auth/whoami") {
    if (!only("GET")) return notAllowed("GET");
    auto s = session();
    if (!s) return unauthorized();
    Json who{{"user", s->user}, {"org", s->org}, {"accessExpire", s->access_expire},
             {"refreshExpire", s->refresh_expire}};
    return Answer{200, jsonText(who), {}};
  }

  if (path == "/api/v1/ncdn/auth/passwordlesslogin") {
    if (!only("POST")) return notAllowed("POST");
    if (behaviour.empty) return Answer{200, "", {}};
    return tokens(sessions_.open(options_.user, "1"));
  }

  if (path == "/api/v1/things") {
    // The method is checked before the token, so a DELETE gets 405 even without one.
    if (method != "GET" && method != "POST") return notAllowed("GET, POST");
    if (!session()) return unauthorized();
    if (method == "POST") return Answer{200, body, {}};
    Json things = Json::array({Json{{"id", 1}, {"name", "Alpha"}, {"status", "online"}},
                               Json{{"id", 2}, {"name", "Beta"}, {"status", "offline"}},
                               Json{{"id", 3}, {"name", "Gamma"}, {"status", "online"}}});
    return Answer{200, jsonText(things), {{"X-Query-Count", std::to_string(things.size())}}};
  }

  if (path.starts_with("/api/v1/sample/") && allDigits(std::string_view(path).substr(15))) {
    if (!only("GET")) return notAllowed("GET");
    const std::string_view digits = std::string_view(path).substr(15);
    // Eight digits keep the size below 100,000,000 bytes and stoull() in range. Leading zeros
    // count, so "000000001" is refused too.
    if (digits.size() > 8) return Answer{400, errorBody("Sample too large"), {}};
    return Answer{200, sampleJson(std::stoull(std::string(digits))), {}};
  }

  if (path == "/api/v1/echo" || path.starts_with("/api/v1/echo/")) {
    Json headers = Json::array();
    // A list of pairs rather than an object, so repeated header names and their order survive.
    for (const auto& field : r.headers) headers.push_back(Json::array({field.name, field.value}));
    Json echo{{"method", r.method}, {"target", r.target}, {"path", r.path},
              {"query", r.raw_query}, {"headers", headers}, {"body", body},
              {"remoteAddress", r.remote_address}};
    return Answer{200, jsonText(echo), {}};
  }

  if (path == "/mock-idp/authorize") {
    if (!only("GET")) return notAllowed("GET");
    // The pretend identity provider logs the user in at once and sends the
    // browser back to the callback with a one-time code.
    const std::string callback = param("callback");
    if (!callback.starts_with("http://") && !callback.starts_with("https://")) {
      return Answer{400, errorBody("callback must be an http or https URL"), {}};
    }
    std::string user = param("user").empty() ? options_.user : param("user");
    // A callback that already has a query gets "&" instead of a second "?". The state was decoded
    // when the query was parsed and has to be encoded again; if it is missing, "state=" goes out
    // empty, which this server's own callback endpoint answers with 400.
    std::string location = callback + (callback.find('?') == std::string::npos ? "?" : "&") +
                           "code=" + sessions_.issueCode(user) + "&state=" + formEncode(param("state"));
    return Answer{302, "", {{"Location", location}}};
  }

  return Answer{404, errorBody("Not found"), {}};
}

}  // namespace mockapi
