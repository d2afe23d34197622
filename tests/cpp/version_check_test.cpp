/*
 * Tests the check for a newer version, from reading the JSON document to the command that fetches
 * it with curl. The first tests pass text straight to the parser and compare the exact reason for
 * a refusal. The fixture then runs the whole command through a command table, a real process
 * runner and either the system's curl against a local HTTP server or a fake curl on a narrowed
 * PATH. Failures fall into three groups with their own prefixes: curl did not start, curl reported
 * an error, or the document could not be read.
 */
#include "lib/version_check.h"

#include <gtest/gtest.h>

#include "fake_programs.h"
#include "local_http_server.h"

namespace vekko {
namespace {

using fakes::error;
using fakes::okValue;
using Json = nlohmann::json;

// Turns the parse result into one comparable string. A document taken by mistake yields
// "accepted", which then shows up in the failed comparison.
std::string readFailure(std::string_view document) {
    auto parsed = parseVersionDocument(document);
    if (auto* failure = std::get_if<Failure>(&parsed)) return failure->message;
    return "accepted";
}

TEST(VersionDocument, ReadsVersionAndUrlAndIgnoresOtherMembers) {
    auto parsed = parseVersionDocument(
        R"({"version":"0.2.0","notes":{"ja":"修正","n":[1,{"a":null}]},"url":"https://vekko.app/dl"})");
    ASSERT_TRUE(std::holds_alternative<LatestVersionInfo>(parsed)) << readFailure("");
    EXPECT_EQ(std::get<LatestVersionInfo>(parsed).version, "0.2.0");
    EXPECT_EQ(std::get<LatestVersionInfo>(parsed).url, "https://vekko.app/dl");
}

TEST(VersionDocument, StrictReadingNamesTheFault) {
    // Unknown members are skipped, yet a repeated one is still refused, as the "extra" case shows.
    // The kind of value found is named in the reason.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"version":"0.2.0"})", "missing member \"url\""},
        {R"({"url":"https://x"})", "missing member \"version\""},
        {R"({"version":2,"url":"https://x"})", "member \"version\" is not a string (got a number)"},
        {R"({"version":"1","url":null})", "member \"url\" is not a string (got null)"},
        {R"({"version":"1","url":["https://x"]})", "member \"url\" is not a string (got an array)"},
        {R"({"version":"1","version":"2","url":"https://x"})", "member \"version\" appears twice"},
        {R"({"version":"1","url":"u","extra":1,"extra":2})", "member \"extra\" appears twice"},
        {R"(["version","url"])", "expected an object, got an array"},
        {R"("0.2.0")", "expected an object, got a string"},
    };
    for (const auto& [document, why] : cases) {
        SCOPED_TRACE(document);
        EXPECT_EQ(readFailure(document), why);
    }
}

TEST(VersionDocument, SyntaxFaultsCarryTheReadersPosition) {
    // The first two documents hold a complete object followed by more text, so reading must go on
    // to the end of the input. Columns differ between cases, so only the common start is compared.
    for (const char* document : {R"({"version":"1","url":"u"} x)", R"({"version":"1","url":"u"}{})",
                                 "<html>Moved</html>", R"({"version":"1",)", ""}) {
        SCOPED_TRACE(document);
        const std::string why = readFailure(document);
        EXPECT_TRUE(why.starts_with("parse error at line 1, column ")) << why;
    }
}

TEST(VersionDocument, UrlComesFromTheBuildsHost) {
    // The host is a string literal supplied by the build, which lets the compiler join it with the
    // path.
    EXPECT_EQ(versionDocumentUrl(),
              std::string("https://") + VEKKO_VERSION_HOST + "/vekko/version.json");
}

// The command against a local server through the system's curl, or a fake one.
struct VersionCommandFixture : ::testing::Test {
    // curl honours either spelling of this variable. Setting both keeps a proxy configured on the
    // machine from receiving the requests meant for 127.0.0.1.
    fakes::EnvGuard noProxy{"no_proxy", "127.0.0.1"};
    fakes::EnvGuard noProxyUpper{"NO_PROXY", "127.0.0.1"};
    fakes::LocalHttpServer server{{
        {"/vekko/version.json",
         // Padded with blanks, and with a Latin-1 byte that is read as U+FFFD.
         {200,
          " \n{\"version\":\"0.3.1\",\"url\":\"https://vekko.app/\",\"notes\":\"caf\xE9\"}\n\n",
          ""}},
        {"/moved/vekko/version.json",
         {301, "<html><body>Moved Permanently</body></html>", "Location: /vekko/version.json\r\n"}},
        {"/broken/vekko/version.json", {200, "{\"version\":\"1\",\"url\":\"u\"", ""}},
    }};
    SystemProcessRunner runner;

    // Builds a fresh table for each call, so nothing carries over between checks. The probe
    // decides which curl is chosen: the default looks at the real file system, while one that
    // always says no forces the bare name.
    Json check(const std::string& url, PathProbe exists = pathExists) {
        CommandTable table;
        addVersionCommands(table, {runner, url, std::move(exists)});
        return fakes::callCommand(table, {{"cmd", "check_latest_version"}});
    }
};

TEST_F(VersionCommandFixture, AnswersTheDocumentsTwoFields) {
    EXPECT_EQ(check(server.url("/vekko/version.json")),
              okValue({{"version", "0.3.1"}, {"url", "https://vekko.app/"}}));
}

TEST_F(VersionCommandFixture, FailuresCarryTheirPrefixes) {
    // A 404 makes curl itself fail with code 22 because of --fail. A 301 does not, and without an
    // option to follow redirects its HTML body reaches the parser, so it counts as an unreadable
    // document. Nothing is expected to listen on port 1, which gives curl's connection error 7.
    const std::pair<std::string, std::string> cases[] = {
        {server.url("/missing/vekko/version.json"),
         "バージョン取得失敗: curl: (22) The requested URL returned error: 404"},
        {server.url("/moved/vekko/version.json"), "バージョン情報解析失敗: parse error at line 1"},
        {server.url("/broken/vekko/version.json"), "バージョン情報解析失敗: parse error at line 1"},
        {"http://127.0.0.1:1/vekko/version.json", "バージョン取得失敗: curl: (7) "},
    };
    for (const auto& [url, start] : cases) {
        SCOPED_TRACE(url);
        const Json answer = check(url);
        ASSERT_EQ(answer["ok"], false) << answer;
        EXPECT_TRUE(answer["error"].get<std::string>().starts_with(start)) << answer;
    }
}

TEST_F(VersionCommandFixture, CurlOnThePathServesWhenTheSystemOneIsMissing) {
    fakes::ScratchDir dir;
    fakes::EnvGuard path("PATH", dir.path().string());
    const PathProbe none = [](const std::string&) { return false; };
    // The scratch directory is still empty here, so the start fails before any request could go
    // out.
    EXPECT_EQ(check("https://vekko.app/vekko/version.json", none),
              error("通信コマンド起動失敗: No such file or directory (os error 2)"));

    fakes::writeFakeProgram(dir, "curl", {R"({"url":"u","version":"9"} )", "", 0, ""});
    EXPECT_EQ(check("https://vekko.app/vekko/version.json", none),
              okValue({{"version", "9"}, {"url", "u"}}));
    // The exact list pins the time limit of 6 seconds, the quiet mode that still prints errors,
    // and the URL as the last argument.
    EXPECT_EQ(fakes::recordedArgs(dir, "curl"),
              (std::vector<std::string>{"--silent", "--show-error", "--fail", "--max-time", "6",
                                        "https://vekko.app/vekko/version.json"}));

    // The error text is wrapped in newlines to show that they are trimmed before it follows the
    // prefix.
    fakes::writeFakeProgram(dir, "curl",
                            {"", "\ncurl: (6) Could not resolve host: vekko.app\n", 6, ""});
    EXPECT_EQ(check("https://vekko.app/vekko/version.json", none),
              error("バージョン取得失敗: curl: (6) Could not resolve host: vekko.app"));
}

}  // namespace
}  // namespace vekko
