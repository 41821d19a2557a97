#include "http/upstream/upstream_response_body.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "common/thread_store.hpp"

namespace zk::http {
namespace {

// Decoders kept by this thread between answers: a new one allocates its
// state, and its window once it decodes.
constexpr std::size_t kKeptDecoders = 8;

// nullptr while the thread exits.
std::vector<std::unique_ptr<GzipDecoder>>* keptDecoders() {
  return threadStore<std::vector<std::unique_ptr<GzipDecoder>>>();
}

GzipDecoder* takeDecoder() {
  auto* kept = keptDecoders();
  if (kept == nullptr || kept->empty()) return new GzipDecoder();
  GzipDecoder* decoder = kept->back().release();
  kept->pop_back();
  return decoder;
}

std::string_view trimWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

void UpstreamResponseBody::DecoderReturn::operator()(GzipDecoder* decoder) const {
  std::unique_ptr<GzipDecoder> owned(decoder);
  auto* kept = keptDecoders();
  if (kept == nullptr || kept->size() >= kKeptDecoders) return;
  // Whatever this body left (an error, a body cut short), the next one
  // starts from a clean state.
  try {
    owned->reset();
    kept->push_back(std::move(owned));
  } catch (const std::exception&) {
    // not kept: freed with `owned`
  }
}

void UpstreamResponseBody::restart(bool final_answer) {
  decoder_.reset();
  started_ = false;
  if (final_answer) body_.clear();
}

bool UpstreamResponseBody::start(const Headers& head, std::optional<std::uint64_t> declared_length) {
  started_ = true;
  auto coding = head.get("Content-Encoding");
  if (!coding) {
    // An uncoded body declares its size: one allocation, or none at all
    // when it is beyond the limit.
    if (declared_length && *declared_length > 0) {
      if (*declared_length > limit_) {
        too_large_ = true;
        return false;
      }
      if (!reserve(static_cast<std::size_t>(*declared_length))) return false;
    }
    return true;
  }
  if (!decode_) return true;
  std::string_view name = trimWhitespace(*coding);
  auto is = [name](std::string_view expected) { return equalsIgnoreCase(name, expected); };
  if (is("identity") || name.empty()) return true;
  if (is("gzip") || is("x-gzip") || is("deflate")) {
    decoder_.reset(takeDecoder());
    return true;
  }
  // Only gzip was asked for.
  decode_error_ = "unsupported content encoding \"" + std::string(name) + "\"";
  return false;
}

bool UpstreamResponseBody::take(std::string_view bytes) {
  if (!decoder_) return append(bytes);
  auto failure = decoder_->feed(bytes, [this](std::string_view piece) { return append(piece); });
  if (failure) {
    decode_error_ = failure->message();
    return false;
  }
  return !too_large_ && !out_of_memory_budget_;
}

bool UpstreamResponseBody::append(std::string_view decoded) {
  // Counted after decoding, as the bytes arrive: a small compressed body
  // that unpacks to gigabytes stops at the limit.
  if (decoded.size() > limit_ - body_.size()) {
    too_large_ = true;
    return false;
  }
  if (body_.size() + decoded.size() > body_.capacity() &&
      !reserve(std::min(limit_, std::max(body_.size() + decoded.size(), 2 * body_.capacity())))) {
    return false;
  }
  body_.append(decoded);
  return true;
}

std::string UpstreamResponseBody::decodeFailure() const {
  if (!decode_error_.empty()) return decode_error_;
  if (decoder_ && !decoder_->complete()) return "gzip: the encoded body ended before its end";
  return {};
}

bool UpstreamResponseBody::reserve(std::size_t capacity) {
  if (capacity <= body_.capacity()) return true;
  // Every answer is bounded on its own; all of them together, with what the
  // connections hold, by the process-wide budget.
  if (!memory_.grow(capacity - body_.capacity())) {
    out_of_memory_budget_ = true;
    return false;
  }
  // Exactly this much: std::string::reserve may double instead, which near
  // the limit would allocate twice the limit.
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(body_);
  body_.swap(bigger);
  return true;
}

}  // namespace zk::http
