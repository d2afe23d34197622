#include "command_table.h"

#include <stdexcept>

#include <simdjson.h>

namespace vekko {
namespace {

namespace dom = simdjson::dom;

std::string argError(std::string_view command, std::string_view key, std::string_view why) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(why);
    return text;
}

const char* typeName(dom::element_type type) {
    switch (type) {
        case dom::element_type::ARRAY: return "an array";
        case dom::element_type::OBJECT: return "an object";
        case dom::element_type::INT64:
        case dom::element_type::UINT64:
        case dom::element_type::DOUBLE: return "a number";
        case dom::element_type::STRING: return "a string";
        case dom::element_type::BOOL: return "a boolean";
        case dom::element_type::NULL_VALUE: return "null";
    }
    return "an unknown value";
}

// Answers the reason the element does not fit, or an empty string.
std::string extractNumber(dom::element el, ArgValue& out) {
    switch (el.type()) {
        case dom::element_type::INT64: out = static_cast<double>(int64_t(el)); return {};
        case dom::element_type::UINT64: out = static_cast<double>(uint64_t(el)); return {};
        case dom::element_type::DOUBLE: out = double(el); return {};
        default: return std::string("expected a number, got ") + typeName(el.type());
    }
}

std::string extractString(dom::element el, ArgValue& out) {
    if (el.type() != dom::element_type::STRING) {
        return std::string("expected a string, got ") + typeName(el.type());
    }
    out = std::string(std::string_view(el));
    return {};
}

std::string extractBytes(dom::element el, ArgValue& out) {
    if (el.type() != dom::element_type::ARRAY) {
        return std::string("expected an array of integers 0-255, got ") + typeName(el.type());
    }
    dom::array array(el);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(array.size());
    for (dom::element item : array) {
        int64_t value = -1;
        if (item.type() == dom::element_type::INT64) value = int64_t(item);
        if (item.type() == dom::element_type::UINT64 || value < 0 || value > 255) {
            return "element " + std::to_string(bytes.size()) +
                   " is not an integer 0-255 (got " + simdjson::minify(item) + ")";
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    out = std::move(bytes);
    return {};
}

std::string extract(ArgType type, dom::element el, ArgValue& out) {
    switch (type) {
        case ArgType::Number: return extractNumber(el, out);
        case ArgType::String: return extractString(el, out);
        case ArgType::ByteArray: return extractBytes(el, out);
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
    dom::parser parser;
    dom::element doc;
    if (parser.parse(simdjson::padded_string(message)).get(doc) != simdjson::SUCCESS ||
        doc.type() != dom::element_type::OBJECT) {
        return std::string("invalid bridge message: not a JSON object");
    }
    std::string_view name;
    if (doc["cmd"].get_string().get(name) != simdjson::SUCCESS) {
        return std::string("invalid bridge message: no command name");
    }
    const Command* command = find(name);
    if (command == nullptr) {
        return "command " + std::string(name) + " not found";
    }
    dom::element argsEl;
    const bool hasArgs = doc["args"].get(argsEl) == simdjson::SUCCESS &&
                         argsEl.type() != dom::element_type::NULL_VALUE;
    if (hasArgs && argsEl.type() != dom::element_type::OBJECT) {
        return "invalid args for command `" + command->name + "`: expected an object";
    }
    auto args = std::make_shared<Args>();
    for (const ArgSpec& spec : command->args) {
        dom::element el;
        if (!hasArgs || argsEl[spec.key].get(el) != simdjson::SUCCESS) {
            return argError(command->name, spec.key, "missing required key");
        }
        ArgValue value;
        if (std::string why = extract(spec.type, el, value); !why.empty()) {
            return argError(command->name, spec.key, why);
        }
        args->set(spec.key, std::move(value));
    }
    return PreparedCall{command->name, command->affinity,
                        [handler = command->handler, args] { return handler(*args); }};
}

std::string encodeAnswer(const CommandResult& result) {
    nlohmann::json envelope;
    if (result.error) {
        envelope = {{"ok", false}, {"error", *result.error}};
    } else {
        envelope = {{"ok", true}, {"value", result.value}};
    }
    // Replace invalid UTF-8 rather than throw: an answer must always go out.
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vekko
