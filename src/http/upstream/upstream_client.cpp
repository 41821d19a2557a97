#include "http/upstream/upstream_client.hpp"

#include <curl/curl.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "http/field_value.hpp"
#include "http/spare_headers.hpp"
#include "http/token_char.hpp"
#include "http/upstream/upstream_direct_hop.hpp"
#include "http/upstream/upstream_multi.hpp"
#include "http/upstream/upstream_transfer.hpp"

namespace zk::http {
namespace {

constexpr int kMaxRedirects = 10;
constexpr std::size_t kBodyChunk = 16384;

using Clock = std::chrono::steady_clock;

// "POST" → "Post", as errors name the operation.
std::string operationName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// The URL with a password in it replaced, so errors can be logged.
std::string redactedUrl(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_begin = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < authority_begin) return std::string(url);
  auto colon = url.find(':', authority_begin);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

Error requestError(std::string_view method, std::string_view url, std::string_view message) {
  std::string text = operationName(method);
  text += " \"";
  text += redactedUrl(url);
  text += "\": ";
  text += message;
  return Error(std::move(text));
}

// Scheme, host (lower case) and port of an absolute URL.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

// `direct`: what directHopTarget made of `url`.
std::optional<Origin> originOf(const std::string& url, const std::optional<DirectHopTarget>& direct) {
  if (direct) {
    // A URL our own client takes is read without curl's parser, which costs
    // more than the rest of such a call's preparation.
    Origin origin{"http", std::string(direct->host), std::to_string(direct->port)};
    for (char& c : origin.host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return origin;
  }
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = Origin{scheme, host, port};
      for (char& c : origin->host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

// Credentials and cookies follow a redirect only to the same host and port,
// or to a subdomain of the first host.
bool keepsCredentials(const Origin& first, const Origin& next) {
  if (next.host == first.host) return next.port == first.port;
  return next.host.size() > first.host.size() && next.host.ends_with(first.host) &&
         next.host[next.host.size() - first.host.size() - 1] == '.';
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One hop of the request, as sent.
struct Hop {
  std::string method;
  std::string url;
  Headers headers;
  bool with_body = false;  // the request body goes with this hop
};

using BodyLength = UpstreamBodyFraming;

void configure(UpstreamTransfer& t, const Hop& hop, const Origin& origin, const ProxyEnvironment& proxies,
               BodyLength body, std::uint64_t known_length, std::optional<Clock::duration> time_left,
               bool insecure_tls) {
  CURL* e = t.easy();
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the target goes exactly as given
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, by our rules
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  const std::string& m = hop.method;
  const bool sends_body = hop.with_body && body != BodyLength::None;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body || m == "POST" || m == "PUT" || m == "PATCH") {
    // Any method with a body goes out as curl's POST with the method's own
    // name; POST, PUT and PATCH without one declare an empty body.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_off_t size = body == BodyLength::Known ? static_cast<curl_off_t>(known_length) : -1;
    if (!sends_body) size = 0;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_slist* list = nullptr;
  auto append = [&list](const char* line) {
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) throw std::bad_alloc();
    list = next;
  };
  std::string line;  // one buffer for every line: curl copies each
  for (const auto& field : hop.headers) {
    if (equalsIgnoreCase(field.name, "Content-Length") || equalsIgnoreCase(field.name, "Transfer-Encoding")) {
      continue;  // framing is the client's
    }
    // curl sends "Name;" as a field with an empty value ("Name:" would remove it).
    line.assign(field.name);
    line += field.value.empty() ? ";" : ": ";
    line += field.value;
    append(line.c_str());
  }
  // Headers curl would add by itself, unless the request has its own.
  for (const char* removal : {"Accept:", "Expect:", "Content-Type:"}) {
    if (!hop.headers.has(std::string_view(removal, std::strlen(removal) - 1))) append(removal);
  }
  t.setHeaderList(list);
  if (!hop.headers.has("User-Agent")) curl_easy_setopt(e, CURLOPT_USERAGENT, kUpstreamUserAgent);
  if (!hop.headers.has("Accept-Encoding")) {
    // curl sends the header; the body is decoded by the transfer itself.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    t.setDecodeBody(true);
  }

  // Both set, even empty: curl then reads no environment variable itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxies.proxyFor(origin.scheme).c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxies.no_proxy.c_str());

  if (insecure_tls) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (time_left) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*time_left).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }
}

// What went wrong with a transfer. A refused connection reads as the
// system's reason ("Failed to connect to 127.0.0.1 port 1: Connection
// refused") rather than curl's generic one.
std::string failureText(UpstreamTransfer& t, CURLcode result) {
  std::string text = t.errorText();
  if (text.empty()) return curl_easy_strerror(result);
  long os_errno = 0;
  curl_easy_getinfo(t.easy(), CURLINFO_OS_ERRNO, &os_errno);
  if (result == CURLE_COULDNT_CONNECT && os_errno != 0) {
    auto after = text.find(" after ");
    if (after == std::string::npos) after = text.find(": ");
    if (after != std::string::npos) text = text.substr(0, after) + ": " + std::strerror(static_cast<int>(os_errno));
  }
  return text;
}

// Reads the next piece of the incoming body; the error text when it fails.
boost::asio::awaitable<std::optional<std::string>> readChunk(BodyReader& body, std::string& chunk) {
  chunk.resize(kBodyChunk);
  std::optional<std::string> failure;
  try {
    chunk.resize(co_await body.read_some(chunk));
  } catch (const std::exception& e) {
    chunk.clear();
    failure = e.what();
  }
  co_return failure;
}

// Why a status cannot be relayed: the status line said more or less than
// three digits, or the final answer was an interim (1xx) one.
std::string statusProblem(long status) {
  if (status < 100 || status > 999) return "malformed HTTP status code " + std::to_string(status);
  return "unexpected final status " + std::to_string(status);
}

// The call's cancellation by its client, shared with the ClientGone
// callback: the transfer to end, while one runs.
struct Cancellation {
  UpstreamMulti* multi = nullptr;
  std::shared_ptr<UpstreamTransfer> current;
  std::shared_ptr<DirectHopInterrupt> direct;  // the hop on our own client, while one runs
  bool requested = false;
};

// Why the body of an answer whose head arrived could not be read.
std::string bodyFailure(bool too_large, bool out_of_budget, const std::string& decode_error, std::size_t max_body,
                        std::string otherwise) {
  if (too_large) return "response body too large: more than " + std::to_string(max_body) + " bytes";
  if (out_of_budget) return "response body too large: the server holds too much already";
  if (!decode_error.empty()) return decode_error;
  return otherwise;
}

// The absolute URL a Location header names, resolved against the URL that
// answered, as curl reports it for a redirect it does not follow.
std::optional<std::string> redirectTarget(const std::string& base, std::string_view location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> target;
  const std::string value(location);
  char* resolved = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) ==
          CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &resolved, 0) == CURLUE_OK) {
    target = resolved;
  }
  curl_free(resolved);
  curl_url_cleanup(u);
  return target;
}

constexpr const char* kCancelled = "cancelled: the client went away";

}  // namespace

boost::asio::awaitable<Result<UpstreamResponse>> fetchUpstream(UpstreamRequest request) {
  const std::string& method = request.method;
  if (!isToken(method)) co_return requestError(method, request.url, "invalid method");
  for (const auto& field : request.headers) {
    if (!isToken(field.name) || hasFieldBreak(field.value)) {
      co_return requestError(method, request.url, "invalid header field " + field.name);
    }
  }

  UpstreamMulti* multi = nullptr;
  try {
    multi = &UpstreamMulti::of(co_await boost::asio::this_coro::executor);
  } catch (const std::exception& e) {
    co_return requestError(method, request.url, e.what());
  }

  std::optional<Clock::time_point> deadline;
  if (request.timeout > Duration::zero()) deadline = Clock::now() + request.timeout;

  auto cancellation = std::make_shared<Cancellation>();
  cancellation->multi = multi;
  ClientGone::Subscription subscription;
  if (request.client_gone) {
    subscription = request.client_gone->subscribe([cancellation] {
      cancellation->requested = true;
      if (cancellation->current) cancellation->multi->cancel(cancellation->current);
      if (cancellation->direct) cancellation->direct->cancel();
    });
  }

  // The body's framing: its declared length, or chunked. A body of unknown
  // length that turns out empty is no body at all.
  BodyLength body_length = BodyLength::None;
  std::uint64_t known_length = 0;
  std::string first_chunk;
  bool body_eof = true;
  if (request.body != nullptr) {
    if (auto declared = request.body->content_length()) {
      if (*declared > 0) {
        body_length = BodyLength::Known;
        known_length = *declared;
        body_eof = false;
      }
    } else {
      if (auto failure = co_await readChunk(*request.body, first_chunk)) {
        co_return requestError(method, request.url, "reading the request body: " + *failure);
      }
      if (!first_chunk.empty()) {
        body_length = BodyLength::Chunked;
        body_eof = false;
      }
    }
  }

  // The first hop takes the request's URL and headers: they are not copied.
  const bool own_accept_encoding = request.headers.has("Accept-Encoding");
  Hop hop{request.method, std::move(request.url), std::move(request.headers), body_length != BodyLength::None};
  KeepSpareHeaders keep_request_headers(hop.headers);
  std::optional<Origin> first_origin;
  for (int redirects = 0;; ++redirects) {
    const auto target = directHopTarget(hop.url);
    auto origin = originOf(hop.url, target);
    if (redirects == 0) first_origin = origin;
    if (!origin || (origin->scheme != "http" && origin->scheme != "https")) {
      co_return requestError(method, hop.url, "unsupported URL (http:// or https:// expected)");
    }
    if (cancellation->requested) co_return requestError(method, hop.url, kCancelled);
    std::optional<Clock::duration> time_left;
    if (deadline) {
      time_left = *deadline - Clock::now();
      if (*time_left <= Clock::duration::zero()) {
        co_return requestError(method, hop.url, "time limit exceeded before the request was sent");
      }
    }

    long status = 0;
    std::optional<std::string> location;
    std::shared_ptr<UpstreamTransfer> transfer;
    std::optional<DirectHopOutcome> direct;
    if (target && multi->proxyEnvironment().proxyFor("http").empty()) {
      // Plain http, no credentials in the URL, no proxy: our own client.
      const DirectHopRequest direct_request{*target,     hop.method, &hop.headers, body_length,    known_length,
                                            hop.with_body, first_chunk, body_eof,    request.body, deadline,
                                            request.max_body};
      auto interrupt = std::make_shared<DirectHopInterrupt>();
      cancellation->direct = interrupt;
      direct.emplace();
      co_await runDirectHop(direct_request, interrupt, *direct);
      cancellation->direct.reset();
      switch (direct->kind) {
        case DirectHopOutcome::Cancelled:
          co_return requestError(method, hop.url, kCancelled);
        case DirectHopOutcome::Failed:
          co_return requestError(method, hop.url, direct->failure);
        case DirectHopOutcome::RequestBodyFailed:
          co_return requestError(method, hop.url, "reading the request body: " + direct->failure);
        case DirectHopOutcome::BadStatus:
          co_return requestError(method, hop.url, statusProblem(direct->status));
        case DirectHopOutcome::BodyFailed: {
          UpstreamResponse response;
          response.status = direct->status;
          response.headers = std::move(direct->headers);
          response.body_error = requestError(
              method, hop.url,
              bodyFailure(direct->body.tooLarge(), direct->body.outOfMemoryBudget(), direct->body.decodeError(),
                          request.max_body, direct->failure));
          co_return response;
        }
        case DirectHopOutcome::Complete:
          break;
      }
      status = direct->status;
      if (status >= 300 && status < 400) {
        if (auto named = direct->headers.get("Location"); named && !named->empty()) {
          location = redirectTarget(hop.url, *named);
        }
      }
    } else {
      transfer = std::make_shared<UpstreamTransfer>();
      configure(*transfer, hop, *origin, multi->proxyEnvironment(), body_length, known_length, time_left,
                request.insecure_tls);
      if (hop.with_body) transfer->preloadBody(std::move(first_chunk), body_eof);
      transfer->setBodyLimit(request.max_body);
      cancellation->current = transfer;

      // Run the hop, feeding it the incoming body as curl asks for it.
      auto event = co_await multi->step(transfer, UpstreamMulti::Step::start());
      while (event.kind == UpstreamEvent::NeedBody) {
        std::string chunk;
        if (auto failure = co_await readChunk(*request.body, chunk)) {
          co_await multi->step(transfer, UpstreamMulti::Step::abort());
          co_return requestError(method, hop.url, "reading the request body: " + *failure);
        }
        const bool eof = chunk.empty();
        event = co_await multi->step(transfer, UpstreamMulti::Step::supply(std::move(chunk), eof));
      }
      cancellation->current.reset();

      curl_easy_getinfo(transfer->easy(), CURLINFO_RESPONSE_CODE, &status);
      if (event.result != CURLE_OK) {
        if (cancellation->requested && event.result == CURLE_ABORTED_BY_CALLBACK) {
          co_return requestError(method, hop.url, kCancelled);
        }
        if (transfer->badStatus()) co_return requestError(method, hop.url, statusProblem(status));
        if (!transfer->headComplete()) co_return requestError(method, hop.url, failureText(*transfer, event.result));
        // The answer's head is in: it is its body that failed.
        UpstreamResponse response;
        response.status = static_cast<int>(status);
        response.headers = std::move(transfer->responseHeaders());
        response.body_error = requestError(
            method, hop.url,
            bodyFailure(transfer->bodyTooLarge(), transfer->outOfMemoryBudget(), transfer->decodeError(),
                        request.max_body, failureText(*transfer, event.result)));
        co_return response;
      }
      if (status < 200 || status > 999) co_return requestError(method, hop.url, statusProblem(status));
      char* redirect_url = nullptr;
      curl_easy_getinfo(transfer->easy(), CURLINFO_REDIRECT_URL, &redirect_url);
      if (redirect_url != nullptr) location = redirect_url;
    }

    const bool body_sent = hop.with_body && body_length != BodyLength::None;
    const bool resend_body = status == 307 || status == 308;
    // A streamed body cannot be sent twice: a redirect that needs it again is
    // the answer itself.
    if (isRedirect(status) && location && !(resend_body && body_sent)) {
      std::string next_url = std::move(*location);
      if (redirects == kMaxRedirects) {
        co_return requestError(method, next_url, "stopped after 10 redirects");
      }
      if (!resend_body) {
        if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
        hop.with_body = false;
      }
      auto next_origin = originOf(next_url, directHopTarget(next_url));
      if (first_origin && next_origin && !keepsCredentials(*first_origin, *next_origin)) {
        for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) hop.headers.remove(name);
      }
      hop.url = std::move(next_url);
      continue;
    }

    UpstreamResponse response;
    response.status = static_cast<int>(status);
    std::string problem;
    if (direct) {
      response.headers = std::move(direct->headers);
      problem = direct->body.decodeFailure();
    } else {
      response.headers = std::move(transfer->responseHeaders());
      problem = transfer->decodeFailure();
    }
    if (!problem.empty()) {
      // All bytes arrived, but the encoding says there should be more.
      response.body_error = requestError(method, hop.url, problem);
      co_return response;
    }
    response.body = std::move(direct ? direct->body.bytes() : transfer->responseBody());
    response.body_memory = std::move(direct ? direct->body.memory() : transfer->responseBodyMemory());
    if (!own_accept_encoding && response.headers.has("Content-Encoding")) {
      // The body was decoded: its encoding and length are gone.
      response.headers.remove("Content-Encoding");
      response.headers.remove("Content-Length");
    }
    co_return response;
  }
}

}  // namespace zk::http
