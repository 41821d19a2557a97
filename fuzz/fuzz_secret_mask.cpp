// Secret masking of API answers and request targets before they are logged.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_input.hpp"
#include "handlers/secret_mask.hpp"
#include "http/headers.hpp"

using json = nlohmann::json;

namespace {

bool isSecretName(const std::string& name) {
  for (const char* secret : {"accessToken", "refreshToken", "mfaSetupURL", "mfaSetupOtpauthUrl"}) {
    if (zk::http::equalsIgnoreCase(name, secret)) return true;
  }
  return false;
}

// Every secret member, at any depth, holds "***".
void checkMasked(const json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (isSecretName(it.key())) ZK_FUZZ_CHECK(it.value() == "***");
      checkMasked(it.value());
    }
  } else if (value.is_array()) {
    for (const auto& element : value) checkMasked(element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zk::fuzz::asText(data, size);

  const std::string masked = zk::handlers::maskSecrets(text);
  if (json::accept(text)) {
    // Valid JSON stays valid, with its secrets gone.
    auto parsed = json::parse(masked, nullptr, false);
    ZK_FUZZ_CHECK(!parsed.is_discarded());
    checkMasked(parsed);
  } else {
    // Nothing quoted in text that is not JSON is shown.
    std::string rest;
    for (std::size_t i = 0; i < masked.size();) {
      if (masked.compare(i, 5, "\"***\"") == 0) {
        i += 5;
      } else {
        rest += masked[i++];
      }
    }
    ZK_FUZZ_CHECK(rest.find('"') == std::string::npos);
  }

  const std::string target = zk::handlers::maskQuerySecrets(text);
  // Masking only shortens values: whatever is not a secret value is kept.
  if (text.find("code=") == std::string_view::npos && text.find("state=") == std::string_view::npos &&
      text.find('%') == std::string_view::npos && text.find('+') == std::string_view::npos) {
    bool plain = true;
    for (char c : text) plain = plain && !(c >= 'A' && c <= 'Z');
    if (plain) ZK_FUZZ_CHECK(target == text);
  }
  return 0;
}
