// The version check's reading of whatever the web site answered: the text
// cleaning every outside program's output goes through, the strict document
// reader, and the command's answer to the page.
//
// Properties: cleaning yields valid UTF-8, leaves valid text as it is and
// trims only white space; the reader accepts exactly the JSON objects with
// string members "version" and "url" and no member named twice (checked
// against the JSON library's own parse), keeping their values; and every
// answer, record or error, reaches the page as JSON that reads back the same.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "lib/command_table.h"
#include "lib/os_text.h"
#include "lib/version_check.h"

namespace {

using vekko::fuzz::expect;
using Json = nlohmann::json;

void checkCleaning(std::string_view raw) {
    // The JSON library's writer as the reference: mending invalid bytes and
    // dropping them give the same text only when there are none (no exceptions,
    // which cost most of the run time).
    const Json asText = std::string(raw);
    const bool validByLibrary = asText.dump(-1, ' ', false, Json::error_handler_t::replace) ==
                                asText.dump(-1, ' ', false, Json::error_handler_t::ignore);
    expect(vekko::isValidUtf8(raw) == validByLibrary,
           "UTF-8 validity as the JSON library judges it");

    const std::string lossy = vekko::decodeUtf8Lossy(raw);
    expect(vekko::isValidUtf8(lossy), "lossy decoding yields valid UTF-8");
    expect(!validByLibrary || lossy == raw, "valid text is left as it is");
    expect(vekko::decodeUtf8Lossy(lossy) == lossy, "decoding twice changes nothing more");

    const std::string_view trimmed = vekko::trimWhiteSpace(lossy);
    expect(trimmed.data() >= lossy.data() &&
               trimmed.data() + trimmed.size() <= lossy.data() + lossy.size(),
           "trimming answers a part of its text");
    expect(vekko::trimWhiteSpace(trimmed) == trimmed,
           "trimmed text has no white space at its ends");
    const std::string_view all(lossy);
    const std::size_t begin = static_cast<std::size_t>(trimmed.data() - lossy.data());
    expect(vekko::trimWhiteSpace(all.substr(0, begin)).empty() &&
               vekko::trimWhiteSpace(all.substr(begin + trimmed.size())).empty(),
           "only white space is trimmed");
}

// The library's DOM parse, noting any object that names a member twice.
struct Reference {
    Json doc;
    bool twice = false;
};

Reference referenceParse(std::string_view text) {
    Reference ref;
    std::vector<std::map<std::string, int>> open;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) open.emplace_back();
        if (event == Json::parse_event_t::object_end) open.pop_back();
        if (event == Json::parse_event_t::key &&
            ++open.back()[parsed.get_ref<const std::string&>()] > 1) {
            ref.twice = true;
        }
        return true;
    };
    ref.doc = Json::parse(text, callback, false);
    return ref;
}

// Answers the reader's result after checking it against the reference.
std::variant<vekko::LatestVersionInfo, vekko::Failure> checkReader(std::string_view text) {
    auto parsed = vekko::parseVersionDocument(text);
    const Reference ref = referenceParse(text);
    const Json& doc = ref.doc;
    // The library stops at a NUL byte as at the end of the text; JSON has no such end.
    const bool readable = text.find('\0') == std::string_view::npos && !doc.is_discarded() &&
                          !ref.twice && doc.is_object() && doc.contains("version") &&
                          doc["version"].is_string() && doc.contains("url") &&
                          doc["url"].is_string();
    const auto* info = std::get_if<vekko::LatestVersionInfo>(&parsed);
    expect(readable == (info != nullptr), "accepted exactly the readable documents",
           info != nullptr ? "accepted" : std::get<vekko::Failure>(parsed).message);
    if (info != nullptr) {
        expect(info->version == doc["version"] && info->url == doc["url"], "the members' values");
    } else {
        expect(!std::get<vekko::Failure>(parsed).message.empty(), "a refusal says why");
    }
    return parsed;
}

// curl as a fake: finishes with the given status and output.
class FakeCurl : public vekko::ProcessRunner {
  public:
    vekko::ProcessOutput output;
    vekko::ProcessOutcome run(const vekko::ProcessRequest&) override { return output; }
    std::optional<vekko::Failure> launch(const vekko::ProcessRequest&) override {
        return std::nullopt;
    }
};

FakeCurl curl;

Json answer() {
    static vekko::CommandTable table = [] {
        vekko::CommandTable t;
        vekko::addVersionCommands(t, {curl, "https://example.invalid/vekko/version.json",
                                      [](const std::string&) { return true; }});
        return t;
    }();
    auto prepared = table.prepare(R"({"cmd":"check_latest_version"})");
    const std::string text = vekko::encodeAnswer(std::get<vekko::PreparedCall>(prepared).run());
    const Json parsed = Json::parse(text, nullptr, false);
    expect(!parsed.is_discarded() && parsed.is_object(), "the answer is a JSON object", text);
    return parsed;
}

void checkCommand(std::string_view raw,
                  const std::variant<vekko::LatestVersionInfo, vekko::Failure>& read) {
    curl.output = {0, std::string(raw), ""};
    const Json answered = answer();
    if (const auto* info = std::get_if<vekko::LatestVersionInfo>(&read)) {
        const Json record = {{"version", info->version}, {"url", info->url}};
        expect(answered["ok"] == true && answered["value"] == record, "the record reaches the page",
               answered.dump());
    } else {
        const std::string want =
            "バージョン情報解析失敗: " + std::get<vekko::Failure>(read).message;
        expect(answered["ok"] == false && answered["error"] == want, "the reader's reason",
               answered.dump());
    }
    // A failed download answers curl's own words, cleaned.
    curl.output = {22, "", std::string(raw)};
    const Json failed = answer();
    expect(failed["ok"] == false &&
               failed["error"] == "バージョン取得失敗: " + vekko::cleanOutput(raw),
           "curl's error text, trimmed", failed.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    checkCleaning(raw);
    const std::string cleaned = vekko::cleanOutput(raw);
    checkCommand(raw, checkReader(cleaned));
    // The reader on its own, as any caller might hand it text.
    (void)checkReader(raw);
    return 0;
}
