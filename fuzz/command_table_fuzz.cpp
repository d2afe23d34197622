// The bridge's request parsing and argument checks: any text as a bridge
// message, with byte arguments staged beforehand as the page stages them.
//
// Properties: prepare() answers and never throws; a call it accepts reaches
// its handler with arguments that, written back as a message, are accepted
// again unchanged; and wherever the message is strict JSON (no member named
// twice, no escaped member names, which the on-demand reader compares raw,
// no NUL byte, which the reference library takes for the end of the text),
// the outcome is the one a plain reading of the documented rules gives.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "lib/command_table.h"

namespace {

using vekko::ArgSpec;
using vekko::ArgType;
using vekko::fuzz::expect;
using Json = nlohmann::ordered_json;

// Stagings made before each message: full with three bytes, full and empty,
// and one byte short.
constexpr std::uint64_t kFull = 1, kEmpty = 2, kShort = 3;
const std::vector<std::uint8_t> kFullBytes = {7, 0, 255};

// What a handler received, written as the message that would carry it.
Json received;

vekko::Command recording(std::string name, std::vector<ArgSpec> specs) {
    auto handler = [name, specs](vekko::Args& args) {
        Json values = Json::object();
        for (const ArgSpec& spec : specs) {
            switch (spec.type) {
                case ArgType::Number:
                    values[spec.key] = args.number(spec.key);
                    break;
                case ArgType::String:
                    values[spec.key] = args.string(spec.key);
                    break;
                case ArgType::ByteArray:
                    values[spec.key] = args.bytes(spec.key);
                    break;
            }
        }
        received = {{"cmd", name}, {"args", values}};
        return vekko::CommandResult::ok();
    };
    return {name, specs, vekko::Affinity::UiThread, handler};
}

const vekko::CommandTable& table() {
    static const vekko::CommandTable commands = [] {
        vekko::CommandTable t;
        t.add(recording("get_window_size", {}));
        t.add(recording("set_window_size",
                        {{"width", ArgType::Number}, {"height", ArgType::Number}}));
        t.add(recording("save_text_dialog",
                        {{"defaultName", ArgType::String}, {"content", ArgType::String}}));
        t.add(recording("save_binary_dialog",
                        {{"defaultName", ArgType::String}, {"data", ArgType::ByteArray}}));
        return t;
    }();
    return commands;
}

void stageAll(vekko::StagedBytes& staged) {
    auto fill = [](std::vector<std::uint8_t> bytes) {
        return [bytes](std::span<std::uint8_t> room) -> std::variant<std::size_t, std::string> {
            std::copy(bytes.begin(), bytes.end(), room.begin());
            return bytes.size();
        };
    };
    const auto full = std::get<std::uint64_t>(staged.open(kFullBytes.size()));
    staged.append(full, 0, fill(kFullBytes));
    const auto empty = std::get<std::uint64_t>(staged.open(0));
    const auto partial = std::get<std::uint64_t>(staged.open(2));
    staged.append(partial, 0, fill({1}));
    expect(full == kFull && empty == kEmpty && partial == kShort, "stagings numbered from 1");
}

// ---- the documented rules, read off a strict JSON document ----

struct Outcome {
    bool ok = false;
    std::string error;  // the whole text, or its start for argument errors
    Json args;
};

bool namesEveryKeyPlainly(std::string_view text) {
    bool plain = true;
    std::vector<std::map<std::string, int>> open;  // member names per open object
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) open.emplace_back();
        if (event == Json::parse_event_t::object_end) open.pop_back();
        if (event == Json::parse_event_t::key) {
            const auto& name = parsed.get_ref<const std::string&>();
            if (++open.back()[name] > 1) plain = false;
        }
        return true;
    };
    const Json doc = Json::parse(text, callback, false);
    // Escapes in names: the raw text must spell each name as it reads. The
    // library reads a NUL byte as the end of the text, which JSON does not.
    return plain && !doc.is_discarded() && text.find('\\') == std::string_view::npos &&
           text.find('\0') == std::string_view::npos;
}

std::optional<std::string> argumentFault(ArgType type, const Json& value) {
    switch (type) {
        case ArgType::Number:
            if (!value.is_number()) return "expected a number";
            return std::nullopt;
        case ArgType::String:
            if (!value.is_string()) return "expected a string";
            return std::nullopt;
        case ArgType::ByteArray:
            if (!value.is_array()) return "expected an array of integers 0-255";
            for (const auto& item : value) {
                if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
                    return "element";
                }
            }
            return std::nullopt;
    }
    return "unknown";
}

Outcome modelled(const Json& doc, std::map<std::uint64_t, bool>& present) {
    if (!doc.is_object()) return {false, "invalid bridge message: not a JSON object", {}};
    if (!doc.contains("cmd") || !doc["cmd"].is_string()) {
        return {false, "invalid bridge message: no command name", {}};
    }
    std::map<std::string, std::optional<std::vector<std::uint8_t>>> taken;
    if (doc.contains("bytes")) {
        if (!doc["bytes"].is_object()) {
            return {false, "invalid bridge message: bytes is not an object", {}};
        }
        for (const auto& [key, id] : doc["bytes"].items()) {
            std::optional<std::vector<std::uint8_t>> bytes;
            if (id.is_number_unsigned() && present[id.get<std::uint64_t>()]) {
                const auto n = id.get<std::uint64_t>();
                present[n] = false;
                if (n == kFull) bytes = kFullBytes;
                if (n == kEmpty) bytes = std::vector<std::uint8_t>{};
            }
            taken[key] = bytes;
        }
    }
    const std::string name = doc["cmd"];
    const vekko::Command* command = table().find(name);
    if (command == nullptr) return {false, "command " + name + " not found", {}};
    const Json none = Json::object();
    const bool hasArgs = doc.contains("args") && !doc["args"].is_null();
    if (hasArgs && !doc["args"].is_object()) {
        return {false, "invalid args for command `" + name + "`: expected an object", {}};
    }
    const Json& args = hasArgs ? doc["args"] : none;
    Outcome outcome{true, {}, Json::object()};
    for (const ArgSpec& spec : command->args) {
        const std::string prefix = "invalid args `" + spec.key + "` for command `" + name + "`: ";
        const bool inText = args.contains(spec.key);
        const auto staged = taken.find(spec.key);
        if (inText && staged != taken.end()) return {false, prefix + "given both", {}};
        if (inText) {
            if (auto fault = argumentFault(spec.type, args[spec.key])) {
                return {false, prefix + *fault, {}};
            }
            outcome.args[spec.key] = args[spec.key];
        } else if (staged != taken.end()) {
            if (!staged->second || spec.type != ArgType::ByteArray) return {false, prefix, {}};
            outcome.args[spec.key] = *staged->second;
        } else {
            return {false, prefix + "missing required key", {}};
        }
    }
    return outcome;
}

// Numbers compare as the doubles the handler gets; the rest exactly.
bool sameArgs(const Json& got, const Json& want) {
    if (got.size() != want.size()) return false;
    for (const auto& [key, value] : want.items()) {
        if (!got.contains(key)) return false;
        if (value.is_number()) {
            if (got[key].get<double>() != value.get<double>()) return false;
        } else if (got[key] != value) {
            return false;
        }
    }
    return true;
}

// A handler's arguments written back as a message must come through unchanged.
void checkRoundTrip(Json first) {
    std::string text;
    try {
        text = first.dump();
    } catch (const Json::exception& e) {
        expect(false, "accepted texts are valid UTF-8", e.what());
    }
    const auto again = table().prepare(text);
    expect(std::holds_alternative<vekko::PreparedCall>(again), "arguments re-serialise", text);
    received = nullptr;
    std::get<vekko::PreparedCall>(again).run();
    expect(received == first, "re-serialised arguments arrive unchanged", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    vekko::StagedBytes staged;
    stageAll(staged);

    std::variant<vekko::PreparedCall, std::string> prepared;
    try {
        prepared = table().prepare(message, &staged);
    } catch (...) {
        expect(false, "prepare() answers, it never throws");
    }
    received = nullptr;
    if (auto* call = std::get_if<vekko::PreparedCall>(&prepared)) {
        call->run();
        expect(received.is_object() && received["cmd"] == call->name, "the named handler ran");
        checkRoundTrip(received);
    }

    if (!namesEveryKeyPlainly(message)) return 0;
    std::map<std::uint64_t, bool> present = {{kFull, true}, {kEmpty, true}, {kShort, true}};
    const Outcome want = modelled(Json::parse(message), present);
    const auto* error = std::get_if<std::string>(&prepared);
    expect(want.ok == (error == nullptr), "accepted exactly when the rules accept",
           error != nullptr ? *error : want.error);
    if (want.ok) {
        expect(sameArgs(received["args"], want.args), "arguments as the document has them",
               received.dump() + " vs " + want.args.dump());
    } else {
        expect(error->starts_with(want.error), "the rule's error", *error + " vs " + want.error);
    }
    // Named stagings go with the call, whatever its outcome; the others stay.
    for (const auto& [id, left] : present) {
        const auto take = staged.take(id);
        const bool gone = std::holds_alternative<std::string>(take) &&
                          std::get<std::string>(take).starts_with("no staged bytes");
        expect(gone == !left, "a staging is taken exactly when the message names it",
               std::to_string(id));
    }
    return 0;
}
