// The API's token answers: decoding, the JSON relayed to the browser, and the
// JSON string encoder.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_input.hpp"
#include "handlers/token_response.hpp"

using namespace zk::handlers;
using json = nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zk::fuzz::asText(data, size);

  // Any bytes become one valid JSON string, with nothing a page could read as markup.
  const std::string quoted = jsonString(text);
  auto back = json::parse(quoted, nullptr, false);
  ZK_FUZZ_CHECK(back.is_string());
  ZK_FUZZ_CHECK(quoted.find_first_of("<>&") == std::string::npos);

  auto decoded = decodeTokenResponse(text);
  if (!decoded) {
    // The message names a position and a kind, never the body (it may be
    // a token): its length does not grow with the body.
    ZK_FUZZ_CHECK(decoded.error().message().size() < 256);
    return 0;
  }
  const tokenResponse& tr = decoded.value();
  const std::string relayed = encodeForBrowser(tr);
  ZK_FUZZ_CHECK(relayed.find_first_of("<>&") == std::string::npos);
  auto again = decodeTokenResponse(relayed);
  ZK_FUZZ_CHECK(again.ok());
  // The tokens stay out of what scripts can read; the rest comes through.
  ZK_FUZZ_CHECK(again->AccessToken.empty() && again->RefreshToken.empty());
  ZK_FUZZ_CHECK(again->AccessExpire == tr.AccessExpire && again->RefreshExpire == tr.RefreshExpire);
  ZK_FUZZ_CHECK(again->MFARequired == tr.MFARequired && again->MFASetupRequired == tr.MFASetupRequired);
  ZK_FUZZ_CHECK(again->LoginURL.empty() == tr.LoginURL.empty());
  return 0;
}
