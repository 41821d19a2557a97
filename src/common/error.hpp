#pragma once
// Errors are values returned next to results: a message and, when one error
// wraps another, the cause it was made from.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zk {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // Wraps `cause`: the message already contains the cause's text.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}    // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Absent when the operation succeeded.
using Status = std::optional<Error>;

}  // namespace zk
