#include "version_check.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vekko {
namespace {

using Json = nlohmann::json;

constexpr const char* kStartFailed = "通信コマンド起動失敗: ";
constexpr const char* kFetchFailed = "バージョン取得失敗: ";
constexpr const char* kUnreadable = "バージョン情報解析失敗: ";
constexpr const char* kMaxSeconds = "6";  // curl's limit on the whole transfer

// Reads the document in one pass. The DOM parser keeps one of two members with
// the same name without a word, so the members are checked as they stream by.
class VersionDocumentReader : public nlohmann::json_sax<Json> {
  public:
    std::optional<std::string> fault;
    std::optional<std::string> version, url;

    bool null() override { return value("null"); }
    bool boolean(bool) override { return value("a boolean"); }
    bool number_integer(number_integer_t) override { return value("a number"); }
    bool number_unsigned(number_unsigned_t) override { return value("a number"); }
    bool number_float(number_float_t, const string_t&) override { return value("a number"); }
    bool binary(binary_t&) override { return value("binary data"); }
    bool string(string_t& text) override { return value("a string", &text); }

    bool start_object(std::size_t) override {
        if (!value("an object")) return false;
        members_.emplace_back();
        containers_.push_back(true);
        return true;
    }
    bool end_object() override {
        members_.pop_back();
        containers_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!value("an array")) return false;
        containers_.push_back(false);
        return true;
    }
    bool end_array() override {
        containers_.pop_back();
        return true;
    }
    bool key(string_t& name) override {
        if (!members_.back().insert(name).second)
            return stop("member \"" + name + "\" appears twice");
        topKey_ = containers_.size() == 1 ? name : std::string();
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // what() reads "[json.exception.parse_error.101] parse error at ...",
        // and its "last read" part may end inside a multi-byte character.
        const std::string_view what = e.what();
        const auto bracket = what.find("] ");
        return stop(
            decodeUtf8Lossy(bracket == std::string_view::npos ? what : what.substr(bracket + 2)));
    }

  private:
    std::vector<std::set<std::string>> members_;  // names seen, per open object
    std::vector<bool> containers_;                // open containers, true for an object
    std::string topKey_;                          // the top-level member being read

    bool stop(std::string why) {
        if (!fault) fault = std::move(why);
        return false;
    }

    // Every value, containers included, passes here before it is read.
    bool value(const char* kind, const std::string* text = nullptr) {
        if (containers_.empty()) {
            // The document itself: it must be an object.
            if (std::string_view(kind) == "an object") return true;
            return stop(std::string("expected an object, got ") + kind);
        }
        if (containers_.size() != 1) return true;  // deeper down nothing is read
        const std::string name = std::exchange(topKey_, {});
        std::optional<std::string>* slot = name == "version" ? &version
                                           : name == "url"   ? &url
                                                             : nullptr;
        if (slot == nullptr) return true;
        if (text == nullptr)
            return stop("member \"" + name + "\" is not a string (got " + kind + ")");
        *slot = *text;
        return true;
    }
};

CommandResult checkLatestVersion(const VersionCheckTools& tools) {
    const std::string curl = pickProgram({"/usr/bin/curl"}, "curl", tools.exists);
    // No redirect option: a moved document is not followed, and its body fails to parse.
    const ProcessOutcome outcome = tools.runner.run(
        {curl, {"--silent", "--show-error", "--fail", "--max-time", kMaxSeconds, tools.url}, {}});
    if (const auto* failure = std::get_if<Failure>(&outcome)) {
        return CommandResult::fail(kStartFailed + failure->message);
    }
    const auto& output = std::get<ProcessOutput>(outcome);
    if (!output.succeeded()) return CommandResult::fail(kFetchFailed + cleanOutput(output.err));
    auto parsed = parseVersionDocument(cleanOutput(output.out));
    if (const auto* failure = std::get_if<Failure>(&parsed)) {
        return CommandResult::fail(kUnreadable + failure->message);
    }
    const auto& info = std::get<LatestVersionInfo>(parsed);
    return CommandResult::ok({{"version", info.version}, {"url", info.url}});
}

// The JSON library ends its input at a NUL byte outside a string; a document
// has no such end, so what follows is content after the object.
std::optional<Failure> nulAfterObject(std::string_view text) {
    const std::size_t at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t lineStart = text.rfind('\n', at) + 1;  // npos + 1 is 0
    const auto line =
        std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    return Failure{"parse error at line " + std::to_string(line + 1) + ", column " +
                   std::to_string(at - lineStart + 1) +
                   ": syntax error - unexpected NUL byte; expected end of input"};
}

}  // namespace

std::variant<LatestVersionInfo, Failure> parseVersionDocument(std::string_view text) {
    VersionDocumentReader reader;
    const bool complete = Json::sax_parse(text, &reader, Json::input_format_t::json, true);
    if (!complete) return Failure{reader.fault.value_or("unreadable document")};
    if (auto trailing = nulAfterObject(text)) return *trailing;
    for (const char* name : {"version", "url"}) {
        const auto& slot = std::string_view(name) == "version" ? reader.version : reader.url;
        if (!slot) return Failure{std::string("missing member \"") + name + "\""};
    }
    return LatestVersionInfo{*reader.version, *reader.url};
}

std::string versionDocumentUrl() {
    return std::string("https://") + VEKKO_VERSION_HOST + "/vekko/version.json";
}

void addVersionCommands(CommandTable& table, VersionCheckTools tools) {
    table.add({"check_latest_version", {}, Affinity::Worker, [tools = std::move(tools)](Args&) {
                   return checkLatestVersion(tools);
               }});
}

}  // namespace vekko
