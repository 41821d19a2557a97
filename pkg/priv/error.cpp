/*
 * Stores errno values under the generic category, whose codes compare equal to std::errc
 * constants, so a search along the causes can recognise an operating-system failure at any depth.
 */
#include "pkg/priv/error.hpp"

namespace zk::pkg::priv {

Error Error::fromErrno(std::string_view operation, std::string_view subject, int errno_value) {
  std::string message(operation);
  message += ' ';
  message += subject;
  message += ": ";
  message += std::generic_category().message(errno_value);
  return Error(std::move(message), std::error_code(errno_value, std::generic_category()));
}

bool Error::is(std::errc code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

}  // namespace zk::pkg::priv
