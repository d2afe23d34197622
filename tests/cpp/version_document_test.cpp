#include <gtest/gtest.h>

#include <string>

#include "lib/os_text.h"
#include "lib/version_check.h"

namespace vekko {
namespace {

std::string reason(std::string_view document) {
    auto parsed = parseVersionDocument(document);
    if (auto* failure = std::get_if<Failure>(&parsed)) return failure->message;
    return "accepted";
}

// The JSON library stops reading at a NUL byte as if the text ended there.
TEST(VersionDocumentEdges, ANulByteIsNeverTheEndOfTheDocument) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {R"({"version":"1","url":"u"})"s + '\0' + "<html>",
         "parse error at line 1, column 26: syntax error - unexpected NUL byte; expected end of "
         "input"},
        {"{\"version\":\"1\",\n\"url\":\"u\"}\n\n  "s + '\0',
         "parse error at line 4, column 3: syntax error - unexpected NUL byte; expected end of "
         "input"},
    };
    for (const auto& [document, why] : cases) {
        SCOPED_TRACE(document);
        EXPECT_EQ(reason(document), why);
    }
    // Inside a string or before the object ends the library itself refuses it.
    for (const std::string& document : {R"({"version":"1)"s + '\0' + R"(","url":"u"})",
                                        R"({"version":"1",)"s + '\0' + R"("url":"u"})"}) {
        EXPECT_TRUE(reason(document).starts_with("parse error at line 1")) << reason(document);
    }
}

// A syntax error quotes the bytes it last read, which may stop inside a character.
TEST(VersionDocumentEdges, ReasonsAreValidUtf8) {
    for (const char* document :
         {"\xEF\xBF\xBD", "{\"version\":\"\xE3\x81\x82\x01\"}", "{\"url\":\xE3\x81\x82}"}) {
        SCOPED_TRACE(document);
        const std::string why = reason(document);
        EXPECT_TRUE(why.starts_with("parse error")) << why;
        EXPECT_TRUE(isValidUtf8(why)) << why;
    }
}

}  // namespace
}  // namespace vekko
