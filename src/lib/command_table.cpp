#include "command_table.h"

#include <stdexcept>

#include <simdjson.h>

#include "base64.h"

namespace vekko {
namespace {

// On-demand parsing: no tape of the whole document, so a 4 MB byte array costs
// one pass over its text and little more memory than the bytes themselves.
namespace od = simdjson::ondemand;

std::string argError(std::string_view command, std::string_view key, std::string_view why) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(why);
    return text;
}

std::string got(od::value& value) {
    od::json_type type;
    if (value.type().get(type) != simdjson::SUCCESS) return "invalid JSON";
    switch (type) {
        case od::json_type::array:
            return "an array";
        case od::json_type::object:
            return "an object";
        case od::json_type::number:
            return "a number";
        case od::json_type::string:
            return "a string";
        case od::json_type::boolean:
            return "a boolean";
        case od::json_type::null:
            return "null";
    }
    return "an unknown value";
}

// Each extractor answers the reason the value does not fit, or an empty string.
std::string extractNumber(od::value& value, ArgValue& out) {
    double number = 0;
    if (value.get_double().get(number) != simdjson::SUCCESS) {
        return "expected a number, got " + got(value);
    }
    out = number;
    return {};
}

std::string extractString(od::value& value, ArgValue& out) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) {
        return "expected a string, got " + got(value);
    }
    out = std::string(text);
    return {};
}

// The page's bridge packs long byte lists as {"$vekkoBytes": base64}: a 4 MB
// export is 15 MB as JSON numbers and a third of that packed.
constexpr std::string_view kPackedBytesKey = "$vekkoBytes";

std::string extractPackedBytes(od::object& object, ArgValue& out) {
    std::string_view text;
    if (object.find_field(kPackedBytesKey).get_string().get(text) != simdjson::SUCCESS) {
        return "expected an array of integers 0-255, got an object";
    }
    auto bytes = decodeBase64(text);
    if (!bytes) return "packed bytes are not valid base64";
    out = std::move(*bytes);
    return {};
}

std::string extractBytes(od::value& value, ArgValue& out) {
    if (od::object object; value.get_object().get(object) == simdjson::SUCCESS) {
        return extractPackedBytes(object, out);
    }
    od::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) {
        return "expected an array of integers 0-255, got " + got(value);
    }
    std::vector<std::uint8_t> bytes;
    for (auto item : array) {
        // get_uint64 refuses negatives, fractions, exponents and non-numbers in one step.
        uint64_t byte = 0;
        if (item.get_uint64().get(byte) != simdjson::SUCCESS || byte > 255) {
            std::string_view raw;
            if (item.raw_json_token().get(raw) != simdjson::SUCCESS) raw = "?";
            return "element " + std::to_string(bytes.size()) + " is not an integer 0-255 (got " +
                   std::string(raw.substr(0, 40)) + ")";
        }
        bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    out = std::move(bytes);
    return {};
}

std::string extract(ArgType type, od::value& value, ArgValue& out) {
    switch (type) {
        case ArgType::Number:
            return extractNumber(value, out);
        case ArgType::String:
            return extractString(value, out);
        case ArgType::ByteArray:
            return extractBytes(value, out);
    }
    return "unknown argument type";
}

}  // namespace

void CommandTable::add(Command command) {
    std::string name = command.name;
    if (!commands_.emplace(name, std::move(command)).second) {
        throw std::logic_error("CommandTable::add: command registered twice: " + name);
    }
}

const Command* CommandTable::find(std::string_view name) const {
    auto it = commands_.find(std::string(name));
    return it == commands_.end() ? nullptr : &it->second;
}

std::variant<PreparedCall, std::string> CommandTable::prepare(std::string_view message) const {
    od::parser parser;
    const simdjson::padded_string padded(message);
    od::document doc;
    od::object root;
    if (parser.iterate(padded).get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(root) != simdjson::SUCCESS) {
        return std::string("invalid bridge message: not a JSON object");
    }
    std::string_view nameView;
    if (root.find_field_unordered("cmd").get_string().get(nameView) != simdjson::SUCCESS) {
        return std::string("invalid bridge message: no command name");
    }
    const std::string name(nameView);
    const Command* command = find(name);
    if (command == nullptr) return "command " + name + " not found";

    od::object argsObject;
    bool hasArgs = false;
    if (od::value argsValue;
        root.find_field_unordered("args").get(argsValue) == simdjson::SUCCESS) {
        bool isNull = false;
        if (argsValue.is_null().get(isNull) == simdjson::SUCCESS && !isNull) {
            if (argsValue.get_object().get(argsObject) != simdjson::SUCCESS) {
                return "invalid args for command `" + command->name + "`: expected an object";
            }
            hasArgs = true;
        }
    }
    auto args = std::make_shared<Args>();
    for (const ArgSpec& spec : command->args) {
        od::value value;
        if (!hasArgs || argsObject.find_field_unordered(spec.key).get(value) != simdjson::SUCCESS) {
            return argError(command->name, spec.key, "missing required key");
        }
        ArgValue extracted;
        if (std::string why = extract(spec.type, value, extracted); !why.empty()) {
            return argError(command->name, spec.key, why);
        }
        args->set(spec.key, std::move(extracted));
    }
    return PreparedCall{command->name, command->affinity,
                        [handler = command->handler, args] { return handler(*args); }};
}

std::string encodeAnswer(const CommandResult& result) {
    nlohmann::ordered_json envelope;
    if (result.error) {
        envelope = {{"ok", false}, {"error", *result.error}};
    } else {
        envelope = {{"ok", true}, {"value", result.value}};
    }
    // Replace invalid UTF-8 rather than throw: an answer must always go out.
    return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vekko
