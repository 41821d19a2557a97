#pragma once
// Streaming decoder of a gzip (or zlib) encoded body, fed as it arrives. It
// knows whether the body ended where the encoding says it ends: a body cut
// short decodes to a prefix that looks complete, and only the missing end of
// the stream (and its checksum) tells.

#include <zlib.h>

#include <functional>
#include <string_view>

#include "common/error.hpp"

namespace zk::http {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes `in`, handing the decoded bytes to `out` piece by piece; `out`
  // returning false stops decoding (no error). Concatenated gzip members are
  // one body. Bytes that are not a valid encoding are an error.
  Status feed(std::string_view in, const std::function<bool(std::string_view)>& out);

  // The input so far ended exactly at the end of a member, its checksum checked.
  bool complete() const { return complete_; }

  // Ready for a new body, whatever the previous one left (an error, a body
  // cut short): cheaper than a new decoder.
  void reset();

 private:
  z_stream z_{};
  bool complete_ = false;
};

}  // namespace zk::http
