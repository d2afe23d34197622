/*
 * Turns operating system errors and untrusted bytes into text, and checks or trims UTF-8. One
 * scanner, sequenceAt, drives the validity check, the lossy decoder and the trimmer: the sign of
 * its answer tells sound bytes from broken ones, and its size tells how far to step, so a loop
 * that steps on moves at least one byte. Nothing is kept between calls. Trimming returns a view
 * into the caller's bytes, which must outlive it.
 */
#include "os_text.h"

#include <system_error>

namespace vekko {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool inRange(std::string_view s, std::size_t i, unsigned lo, unsigned hi) {
    // The end of the text counts as a mismatch, so a sequence cut short there is reported as
    // broken without reading past it.
    if (i >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    return b >= lo && b <= hi;
}

// Length of the well-formed sequence at `i` (positive), or of the maximal
// subpart of one that breaks off (negative, at least one byte).
int sequenceAt(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return 1;
    unsigned lo = 0x80, hi = 0xBF;
    int length = 0;
    // 0xC0 and 0xC1 could only begin overlong forms, so they drop to the -1 branch along with
    // stray continuation bytes and 0xF5 upwards.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    if (!inRange(s, i + 1, lo, hi)) return -1;
    for (int k = 2; k < length; ++k) {
        // The k bytes before this one were sound, so they count as one broken piece: E2 82 41
        // gives -2, and the 41 is then read afresh as "A".
        if (!inRange(s, i + k, 0x80, 0xBF)) return -k;
    }
    return length;
}

// Needs a positive length from sequenceAt, as nothing is checked here. E3 80 80 gives (3 << 12) |
// 0 | 0 = U+3000.
char32_t codePointAt(std::string_view s, std::size_t i, int length) {
    const auto b = [&](int k) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
    };
    switch (length) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

// The Unicode White_Space property.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string osErrorText(int errorNumber) {
    return std::system_category().message(errorNumber) + " (os error " +
           std::to_string(errorNumber) + ")";
}

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequenceAt(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequenceAt(bytes, i);
        if (n > 0) {
            text.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            text.append(kReplacement);
            i += static_cast<std::size_t>(-n);
        }
    }
    return text;
}

std::string_view trimWhiteSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const int n = sequenceAt(text, begin);
        if (n < 0 || !isWhiteSpace(codePointAt(text, begin, n))) break;
        begin += static_cast<std::size_t>(n);
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const int n = sequenceAt(text, start);
        // The character must end exactly at `end`. With 20 80 at the tail the walk back stops on
        // the space, but its length of 1 leaves the stray 80 uncovered, so trimming stops.
        if (n < 0 || start + static_cast<std::size_t>(n) != end ||
            !isWhiteSpace(codePointAt(text, start, n))) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace vekko
