#pragma once
// Errors of the privilege-separation library are values returned next to
// results: a message, the operating-system error code when one caused it, and
// the error it was made from when it wraps another one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zk::pkg::priv {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}
  // Wraps `cause`: the message already contains the cause's text.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An operating-system failure of `operation` on `subject`, e.g. "open /etc/x: No such file or directory".
  static Error fromErrno(std::string_view operation, std::string_view subject, int errno_value);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The operating-system error code of this error, if any (not of its causes).
  std::error_code code() const { return code_; }
  // True when this error or one of the errors it wraps carries `code`.
  bool is(std::errc code) const;

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// Absent when the operation succeeded.
using Status = std::optional<Error>;

// A value next to the error that stopped its making. As the operations
// document, the value may be partial when there is an error (e.g. the bytes
// read before a read failure), so both are always present.
template <typename T>
struct Result {
  T value{};
  Status error;

  bool ok() const { return !error.has_value(); }
};

}  // namespace zk::pkg::priv
