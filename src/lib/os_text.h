#pragma once
// Texts that come from the operating system or from outside programs, made
// fit to show the user: OS errors, UTF-8 checks and lossy decoding, trimming.

#include <string>
#include <string_view>

namespace vekko {

// An error text meant for the user, as opposed to a result.
struct Failure {
    std::string message;
};

// "{description} (os error {n})", e.g. "No such file or directory (os error 2)".
std::string osErrorText(int errorNumber);

bool isValidUtf8(std::string_view bytes);

// Every invalid sequence becomes U+FFFD, one per maximal invalid subpart.
std::string decodeUtf8Lossy(std::string_view bytes);

// Strips Unicode white space at both ends of valid UTF-8 text.
std::string_view trimWhiteSpace(std::string_view text);

// What every outside program's output goes through before the user sees it.
inline std::string cleanOutput(std::string_view bytes) {
    return std::string(trimWhiteSpace(decodeUtf8Lossy(bytes)));
}

}  // namespace vekko
