/*
 * Splits form text into decoded name/value pairs and finds one by name. Splitting works on the raw
 * text before percentDecode runs, so an escaped %26 or %3D cannot act as a separator.
 */
#include "http/codec/form.hpp"

#include "http/codec/url.hpp"

namespace zk::http {

FormValues parseUrlEncodedForm(std::string_view text) {
  FormValues out;
  while (!text.empty()) {
    std::string_view pair = text;
    if (std::size_t amp = text.find('&'); amp != std::string_view::npos) {
      pair = text.substr(0, amp);
      text = text.substr(amp + 1);
    } else {
      text = {};
    }
    // ";" was once a second separator; a pair holding one is ambiguous
    // between readers, so it is dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view raw_name = pair;
    std::string_view raw_value;
    // The first "=" separates: "a=b=c" gives "a" and "b=c", and "=x" is kept with an empty name.
    if (std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      raw_name = pair.substr(0, eq);
      raw_value = pair.substr(eq + 1);
    }
    auto name = percentDecode(raw_name, true);
    auto value = percentDecode(raw_value, true);
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::optional<std::string_view> firstFormValue(const FormValues& values, std::string_view name) {
  for (const auto& [n, v] : values) {
    // The view points into `values`, which must outlive it unchanged.
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace zk::http
