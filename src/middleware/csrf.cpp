/*
 * Runs each request through serve, which recovers the token from the session cookie or draws a new
 * one, stores a masked copy in the request's attributes, checks methods that may change state, and
 * then calls either the inner handler or refuse. The checks return a Refusal or nothing, and the
 * first refusal ends the chain. Handlers learn the outcome from request attributes, so these are
 * set before a handler runs. A form body read in search of the token comes back to serve in
 * body_read and is replayed to the inner handler.
 */
#include "middleware/csrf.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

#include "http/codec/form.hpp"
#include "http/codec/media_type.hpp"
#include "http/codec/multipart.hpp"
#include "http/codec/url.hpp"
#include "http/replay_body.hpp"
#include "middleware/cookie_template.hpp"
#include "middleware/csrf_cookie_codec.hpp"
#include "middleware/csrf_token.hpp"
#include "middleware/random_pool.hpp"

namespace zk::middleware::csrf {
namespace {

// Methods that must not change state, so they need no token.
bool isSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Methods whose URL-encoded body is read as a form.
bool mayCarryUrlEncodedForm(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Puts a body reader in front of the request's own for as long as it lives.
class BodyReplacement {
 public:
  // The request must have a body, since it is dereferenced here. The original pointer is saved
  // before r.body is redirected, and the destructor puts it back even when the inner handler
  // throws.
  BodyReplacement(http::Request& r, std::string already_read)
      : request_(r), original_(r.body), replay_(std::move(already_read), *r.body) {
    r.body = &replay_;
  }
  ~BodyReplacement() { request_.body = original_; }
  BodyReplacement(const BodyReplacement&) = delete;
  BodyReplacement& operator=(const BodyReplacement&) = delete;

 private:
  http::Request& request_;
  http::BodyReader* original_;
  http::ReplayBody replay_;
};

// Starts at 1 because owner 0 marks an unfilled cookie cache. Relaxed order is enough: the numbers
// only have to differ.
std::atomic<std::uint64_t> next_middleware_id{1};

}  // namespace

void markPlaintext(http::Request& request) { request.attributes.set(PlaintextAttribute{true}); }

bool isPlaintext(const http::Request& request) {
  const auto* marker = request.attributes.get<PlaintextAttribute>();
  return marker != nullptr && marker->plaintext;
}

std::string_view maskedToken(const http::Request& request) {
  const auto* token = request.attributes.get<MaskedTokenAttribute>();
  return token == nullptr ? std::string_view() : std::string_view(token->value);
}

std::optional<std::string_view> failureReason(const http::Request& request) {
  const auto* reason = request.attributes.get<FailureReasonAttribute>();
  if (reason == nullptr) return std::nullopt;
  return std::string_view(reason->reason);
}

boost::asio::awaitable<void> failureResponse(http::ResponseWriter& w, http::Request& r) {
  auto reason = failureReason(r);
  std::string body = "Forbidden - ";
  // The placeholder appears when this is called for a request that was never given a reason.
  body += reason ? *reason : "<nil>";
  body += '\n';
  // A length set earlier for another body would not fit this one.
  w.headers().remove("Content-Length");
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  co_await http::respond(w, 403, body);
}

// The members are initialized in the order of their declaration, so max_age_ is already settled
// when codec_ takes it.
Middleware::Middleware(Options options)
    : options_(std::move(options)),
      max_age_(options_.max_age < 0 ? kDefaultMaxAge : options_.max_age),
      codec_(kSessionCookieName, options_.key, max_age_),
      id_(next_middleware_id.fetch_add(1, std::memory_order_relaxed)) {}

http::Handler Middleware::wrap(http::Handler inner) const {
  // The lambda is not a coroutine itself. It returns serve's awaitable, which refers to the self
  // and inner held in the lambda, so the handler must stay alive until that awaitable has
  // finished.
  return [self = *this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    return self.serve(inner, w, r);
  };
}

std::int64_t Middleware::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> Middleware::randomBytes(std::span<char> out) const {
  if (!options_.random) {
    if (auto error = fillSecureRandom({reinterpret_cast<unsigned char*>(out.data()), out.size()})) {
      return error->message();
    }
    return std::nullopt;
  }
  Result<std::string> bytes = options_.random(out.size());
  if (!bytes) return bytes.error().message();
  // A longer result is refused too, so the copy below fills exactly the whole of `out`.
  if (bytes->size() != out.size()) return std::string("random source: short read");
  std::memcpy(out.data(), bytes->data(), out.size());
  return std::nullopt;
}

void Middleware::addSessionCookie(http::Headers& response_headers, std::string_view value, std::int64_t now) const {
  // Only Expires changes with the time: the cookie's text is kept per thread
  // for the current second.
  struct Cached {
    std::uint64_t owner = 0;
    std::int64_t now = 0;
    std::optional<CookieTemplate> cookie;
  };
  // This function never suspends, so it cannot move to another thread between filling the cache
  // and using it.
  thread_local Cached cached;
  // The id keeps two middlewares on one thread from sending each other's cookie settings. They
  // share the single slot, so alternating between them rebuilds it each time.
  if (cached.owner != id_ || cached.now != now || !cached.cookie) {
    http::Cookie cookie;
    cookie.name = std::string(kSessionCookieName);
    cookie.path = std::string(options_.cookie_path);
    cookie.domain = std::string(options_.cookie_domain);
    if (max_age_ != 0) {
      cookie.max_age = max_age_;
      std::int64_t expires = 0;
      // If the sum overflows, Expires is left out and Max-Age alone carries the lifetime.
      if (!__builtin_add_overflow(now, max_age_, &expires)) cookie.expires = expires;
    }
    cookie.secure = options_.secure;
    cookie.http_only = options_.http_only;
    cookie.same_site = options_.same_site;
    cached.cookie.emplace(std::move(cookie));
    cached.owner = id_;
    cached.now = now;
  }
  cached.cookie->addBase64(response_headers, value);  // the codec's output
}

bool Middleware::isTrusted(std::string_view host) const {
  for (const auto& entry : options_.trusted_origins) {
    if (entry == host) return true;
  }
  return false;
}

std::optional<Middleware::Refusal> Middleware::checkOrigin(const http::Request& r, std::string_view origin) const {
  auto url = http::parseUrl(origin);
  if (!url) return Refusal{std::string(kOriginInvalid)};
  const std::string_view expected_scheme = isPlaintext(r) ? "http" : "https";
  // Scheme and host must both match: for r.host "app:8080" on a request not marked plaintext,
  // "https" with "app:8080" is the same origin, while "https" with "app" is not.
  const bool same_origin = url->scheme == expected_scheme && url->host == r.host;
  if (!same_origin && !isTrusted(url->host)) return Refusal{std::string(kOriginInvalid)};
  return std::nullopt;
}

std::optional<Middleware::Refusal> Middleware::checkReferer(const http::Request& r) const {
  auto referer = r.headers.get("Referer");
  if (!referer || referer->empty()) return Refusal{std::string(kRefererNotSupplied)};
  auto url = http::parseUrl(*referer);
  // A Referer that cannot be parsed gets the same reason as a missing one.
  if (!url || url->empty()) return Refusal{std::string(kRefererNotSupplied)};
  // Tested before the host, so a trusted host does not help a plain HTTP Referer.
  if (url->scheme == "http") return Refusal{std::string(kRefererInvalid)};
  if (!url->host.empty() && url->host != r.host && !isTrusted(url->host)) {
    return Refusal{std::string(kRefererInvalid)};
  }
  return std::nullopt;
}

// Returns an empty string whenever no token can be had, whatever the cause. body_read is set only
// once the whole body has been consumed, which tells serve that it has to be replayed.
boost::asio::awaitable<std::string> Middleware::formToken(http::Request& r,
                                                          std::optional<std::string>& body_read) const {
  if (r.body == nullptr) co_return std::string();
  auto content_type_header = r.headers.get("Content-Type");
  std::string_view content_type = content_type_header && !content_type_header->empty()
                                      ? *content_type_header
                                      : std::string_view("application/octet-stream");
  auto media_type = http::parseMediaType(content_type);
  if (!media_type) co_return std::string();
  // The method limit applies to URL-encoded bodies only: a DELETE with such a body is left unread,
  // while one with a multipart body is searched.
  const bool url_encoded =
      media_type->type == "application/x-www-form-urlencoded" && mayCarryUrlEncodedForm(r.method);
  auto boundary = media_type->param("boundary");
  const bool multipart = media_type->type == "multipart/form-data" && boundary && !boundary->empty();
  if (!url_encoded && !multipart) co_return std::string();

  // A body longer than the limit is not read at all when it says so up
  // front; otherwise reading stops past the limit. Either way the request is
  // refused (no token found), so the unread rest never reaches anyone.
  if (auto length = r.body->content_length(); length && *length > kMaxFormBody) co_return std::string();
  auto body = co_await http::readAll(*r.body, kMaxFormBody);
  if (!body) co_return std::string();
  body_read = std::move(*body);

  http::FormValues values;
  if (url_encoded) {
    values = http::parseUrlEncodedForm(*body_read);
  } else if (auto parts = http::parseMultipartForm(*body_read, *boundary)) {
    values = std::move(*parts);
  }
  auto value = http::firstFormValue(values, options_.field_name);
  co_return value ? std::string(*value) : std::string();
}

boost::asio::awaitable<std::optional<Middleware::Refusal>> Middleware::checkToken(
    http::Request& r, std::string_view token, std::optional<std::string>& body_read) const {
  std::string submitted(r.headers.get(options_.request_header).value_or(std::string_view()));
  // The header wins. When it carries a value the body is not touched and body_read stays empty.
  if (submitted.empty()) submitted = co_await formToken(r, body_read);
  if (submitted.empty()) co_return Refusal{std::string(kTokenNotFound)};
  auto unmasked = unmaskToken(submitted);
  // A token that cannot be unmasked and one that differs give the same reason.
  if (!unmasked || !constantTimeEquals(*unmasked, token)) co_return Refusal{std::string(kTokenInvalid)};
  co_return std::nullopt;
}

boost::asio::awaitable<void> Middleware::refuse(http::ResponseWriter& w, http::Request& r, std::string reason) const {
  // Stored first, because the failure handler and failureResponse read the reason from the
  // attributes.
  r.attributes.set(FailureReasonAttribute{std::move(reason)});
  if (options_.failure_handler) {
    co_await options_.failure_handler(w, r);
  } else {
    co_await failureResponse(w, r);
  }
}

boost::asio::awaitable<void> Middleware::serve(const http::Handler& inner, http::ResponseWriter& w,
                                               http::Request& r) const {
  const std::int64_t now = this->now();

  // The token of the session cookie, or a new one (and a new cookie) when
  // the cookie is missing or does not verify. A bad cookie is not reported.
  std::array<char, kTokenSize> token_bytes;
  bool have_token = false;
  if (auto value = http::findCookie(r.headers, kSessionCookieName)) {
    auto decoded = codec_.decode(*value, now);
    // The size is checked before the copy, which reads exactly kTokenSize bytes.
    if (decoded && decoded->size() == kTokenSize) {
      std::memcpy(token_bytes.data(), decoded->data(), kTokenSize);
      have_token = true;
    }
  }
  // A view of the array, not a copy: when there is no token yet, it shows the bytes that
  // randomBytes writes below.
  const std::string_view token(token_bytes.data(), token_bytes.size());
  if (!have_token) {
    // Without a token nothing can be protected, so a failure here refuses even a GET.
    if (auto error = randomBytes(token_bytes)) {
      co_await refuse(w, r, std::move(*error));
      co_return;
    }
    auto value = codec_.encode(token, now);
    if (!value) {
      co_await refuse(w, r, value.error().message());
      co_return;
    }
    // Set before the checks, so a refused request also receives the new cookie. A POST without a
    // valid cookie is compared with a token just drawn, which its page cannot have seen; a retry
    // with a token from a newly loaded page can pass.
    addSessionCookie(w.headers(), *value, now);
  }

  // Without a pad there is no masked token; the request can still pass.
  std::string masked;
  std::array<char, kTokenSize> pad;
  // randomBytes returns an error message, so an empty result means success. A new pad changes the
  // masked text while the token beneath stays the same.
  if (!randomBytes(pad)) masked = maskToken(token, std::string_view(pad.data(), pad.size()));
  r.attributes.set(MaskedTokenAttribute{std::move(masked)});
  r.attributes.set(FormFieldAttribute{std::string(options_.field_name)});

  std::optional<std::string> body_read;
  if (!isSafeMethod(r.method)) {
    std::optional<Refusal> refusal;
    std::string_view origin = r.headers.get("Origin").value_or(std::string_view());
    // Origin takes precedence, and Referer is consulted only when Origin is missing or empty. A
    // request marked plaintext that has no Origin goes straight to the token check.
    if (!origin.empty()) {
      refusal = checkOrigin(r, origin);
    } else if (!isPlaintext(r)) {
      refusal = checkReferer(r);
    }
    // Last because it may read up to kMaxFormBody of body, which is spared when the origin has
    // already been refused.
    if (!refusal) refusal = co_await checkToken(r, token, body_read);
    if (refusal) {
      co_await refuse(w, r, std::move(refusal->reason));
      co_return;
    }
  }

  // The masked token handed to the inner handler depends on the session cookie, so caches must
  // keep responses apart by Cookie.
  w.headers().add("Vary", "Cookie");
  if (body_read) {
    // The token lookup consumed the body; the inner handler gets it replayed.
    BodyReplacement replacement(r, std::move(*body_read));
    // Awaited inside this block so that the replacement outlives the inner handler's reads.
    co_await inner(w, r);
  } else {
    co_await inner(w, r);
  }
}

}  // namespace zk::middleware::csrf
