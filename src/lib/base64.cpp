/*
 * Decodes base64 in groups of four characters, each mapped to six bits through a table built at
 * compile time and packed into up to three bytes; the first bad character gives up the whole text,
 * and empty text gives an empty list.
 */
#include "base64.h"

#include <array>

namespace vekko {
namespace {

// Cannot clash with a real entry, as alphabet values end at 63.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeTable() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto kTable = makeTable();

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            // Only padding counted at the very end reads as zero. An '=' elsewhere goes through
            // the table and is refused, like the third character of "AB=C".
            const bool pad = last && j >= 4 - padding;
            const std::uint8_t value = pad ? 0 : kTable[static_cast<unsigned char>(text[i + j])];
            if (value == kInvalid) return std::nullopt;
            group = (group << 6) | value;
        }
        // "TQ==" (19, 16) makes the group 0x4D0000 and yields the one byte 0x4D; "TR==" leaves
        // 0x1000 in the low 16 bits and is refused.
        const std::size_t count = last ? 3 - padding : 3;
        // Canonical form only: the bits a padded group leaves over must be zero.
        if (last && padding > 0 && (group & ((1u << (8 * padding)) - 1)) != 0) return std::nullopt;
        for (std::size_t k = 0; k < count; ++k) {
            bytes.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
        }
    }
    return bytes;
}

}  // namespace vekko
