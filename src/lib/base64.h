#pragma once
// Strict standard base64 (RFC 4648, with padding), for byte lists the page
// packs to keep large payloads small on the bridge.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vekko {

// Nothing when the text is not canonical base64 (wrong length, stray
// characters, bits set after the last byte).
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

}  // namespace vekko
