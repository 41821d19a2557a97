#pragma once
// Media type of content whose name tells nothing, from its first bytes,
// following the WHATWG MIME Sniffing rules for an unknown type: markup, PDF
// and PostScript, byte-order marks, images, audio and video, fonts, archives,
// and finally plain text versus binary data.

#include <string_view>

namespace zk::http {

// How many leading bytes the sniffer looks at.
inline constexpr std::size_t kSniffLength = 512;

// Always a type: "application/octet-stream" when nothing else fits. Only the
// first kSniffLength bytes of `data` are considered.
std::string_view sniffContentType(std::string_view data);

}  // namespace zk::http
