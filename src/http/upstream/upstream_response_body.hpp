#pragma once
// The body of an API answer as it is read whole for the caller, whichever
// way its bytes arrive: decoded when it is gzip or deflate coded and only
// gzip was asked for, counted after decoding against the call's limit, and
// charged to the process-wide budget as its buffer grows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/codec/gzip_decoder.hpp"
#include "http/headers.hpp"
#include "http/server_memory.hpp"

namespace zk::http {

class UpstreamResponseBody {
 public:
  // The most decoded bytes taken; more end the answer.
  void setLimit(std::size_t limit) { limit_ = limit; }
  // Decode a gzip or deflate body (only gzip was asked for).
  void setDecode(bool decode) { decode_ = decode; }

  // A new answer begins, an interim one or the final one: what an interim
  // one left is dropped; only the final one's starts the body afresh.
  void restart(bool final_answer);

  // Whether start() was called for the current answer.
  bool started() const { return started_; }
  // At the first body bytes: picks the decoding from the head and, for an
  // uncoded body of known length, takes its whole buffer at once. False
  // ends the answer (an encoding not asked for, too large, out of budget).
  bool start(const Headers& head, std::optional<std::uint64_t> declared_length);
  // Appends (decoded) bytes; false ends the answer.
  bool take(std::string_view bytes);

  std::string& bytes() { return body_; }
  ServerMemory::Charge& memory() { return memory_; }
  bool tooLarge() const { return too_large_; }
  bool outOfMemoryBudget() const { return out_of_memory_budget_; }
  // Why the answer was ended while decoding; empty if it was not.
  const std::string& decodeError() const { return decode_error_; }
  // Of an answer whose bytes all arrived: why its body is still not whole
  // (the encoding ended early). Empty when it decoded whole.
  std::string decodeFailure() const;

 private:
  bool reserve(std::size_t capacity);
  bool append(std::string_view decoded);

  std::string body_;
  ServerMemory::Charge memory_;
  std::size_t limit_ = static_cast<std::size_t>(-1);
  bool decode_ = false;
  bool started_ = false;
  bool too_large_ = false;
  bool out_of_memory_budget_ = false;
  // Decoders go back to a per-thread pool rather than being freed.
  struct DecoderReturn {
    void operator()(GzipDecoder* decoder) const;
  };
  std::unique_ptr<GzipDecoder, DecoderReturn> decoder_;
  std::string decode_error_;
};

}  // namespace zk::http
