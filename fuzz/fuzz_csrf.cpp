// The CSRF session cookie's decoder and the masked-token check. The input is
// a session cookie value and, after a line feed, a submitted masked token.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "middleware/crypto.hpp"
#include "middleware/csrf_cookie_codec.hpp"
#include "middleware/csrf_token.hpp"

using namespace zk::middleware;
using namespace zk::middleware::csrf;

namespace {
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kNow = 1700000000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zk::fuzz::asText(data, size);
  auto parts = zk::fuzz::fields(text, '\n', 2);

  for (std::int64_t max_age : {std::int64_t{0}, std::int64_t{43200}}) {
    const CookieCodec codec("zk-csrf", kKey, max_age);
    (void)codec.decode(parts[0], kNow);
    // Whatever the token, what the codec writes it reads back.
    auto written = codec.encode(parts[0], kNow);
    if (written) {
      auto back = codec.decode(*written, kNow);
      ZK_FUZZ_CHECK(written->size() > kMaxCookieValueLength || (back && *back == parts[0]));
    }
  }

  if (parts.size() == 2) {
    auto unmasked = unmaskToken(parts[1]);
    if (unmasked) ZK_FUZZ_CHECK(unmasked->size() == kTokenSize);
    // A token masked with any pad unmasks to itself.
    std::string token(kTokenSize, '\0'), pad(kTokenSize, '\0');
    for (std::size_t i = 0; i < parts[1].size(); ++i) {
      (i / kTokenSize % 2 ? pad : token)[i % kTokenSize] ^= parts[1][i];
    }
    auto round = unmaskToken(maskToken(token, pad));
    ZK_FUZZ_CHECK(round && constantTimeEquals(*round, token));
    if (unmasked) (void)constantTimeEquals(*unmasked, token);
  }
  return 0;
}
