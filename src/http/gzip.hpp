#pragma once
// gzip compression of a whole body at the default level.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zk::http {

Result<std::string> gzipCompress(std::string_view data);

}  // namespace zk::http
