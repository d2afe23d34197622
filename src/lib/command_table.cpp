/*
 * Turns a JSON message from the page into a call that is ready to run, and a call's result back
 * into JSON. Large byte arguments can travel apart from the message: they are staged under an id,
 * filled slice by slice, and named in the message's "bytes" member, from which preparing the call
 * takes them. Preparing checks the message's structure first, then takes the staged bytes, finds
 * the command and checks each declared argument; the handler does not run until the prepared call
 * is invoked. Failures come back as error texts, except registering a command twice, which throws.
 */
#include "command_table.h"

#include <iterator>
#include <stdexcept>
#include <utility>

#include <simdjson.h>

namespace vekko {
namespace {

// On-demand parsing: no tape of the whole document, so a 4 MB byte array costs
// one pass over its text and little more memory than the bytes themselves.
namespace od = simdjson::ondemand;

// For example: invalid args `path` for command `save`: missing required key.
std::string argError(std::string_view command, std::string_view key, std::string_view why) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(why);
    return text;
}

// Names the type of a value that an extractor has just refused, for the error text. It looks at
// the type without reading the value's content.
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
    // Integers are accepted and widened to double, but a number inside quotes is refused as a
    // string.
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
    // The view points into buffers that belong to the parser or the message, both gone once
    // prepare returns, so the argument needs its own copy.
    out = std::string(text);
    return {};
}

std::string extractBytes(od::value& value, ArgValue& out) {
    od::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) {
        return "expected an array of integers 0-255, got " + got(value);
    }
    std::vector<std::uint8_t> bytes;
    for (auto item : array) {
        // get_uint64 refuses negatives, fractions, exponents and non-numbers in one step.
        uint64_t byte = 0;
        // An error met while stepping through the array also surfaces here, as `item` carries
        // either a value or an error. [1, 2, 300] stops at the third item and reports element 2,
        // the count of bytes accepted so far.
        if (item.get_uint64().get(byte) != simdjson::SUCCESS || byte > 255) {
            std::string_view raw;
            if (item.raw_json_token().get(raw) != simdjson::SUCCESS) raw = "?";
            // Cut to 40 characters so that a long string in the array cannot swell the error text.
            return "element " + std::to_string(bytes.size()) + " is not an integer 0-255 (got " +
                   std::string(raw.substr(0, 40)) + ")";
        }
        bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    // Assigned only once the whole array has passed, so a refused array leaves `out` untouched.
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

// Staged bytes a call names, by argument name: the bytes, or why they could
// not be taken.
using Taken =
    std::map<std::string, std::variant<std::vector<std::uint8_t>, std::string>, std::less<>>;

// Takes every staging that `value` names. Answers an error about the message
// as a whole, or an empty string.
std::string takeStaged(od::value& value, StagedBytes* staged, Taken& out) {
    // Two kinds of failure are kept apart: a broken "bytes" object ends the whole message, while a
    // bad or unknown id is stored under its argument's name and reported only if the command
    // declares that argument.
    od::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
        return "invalid bridge message: bytes is not an object";
    }
    for (auto result : object) {
        od::field field;
        std::string_view key;
        if (std::move(result).get(field) != simdjson::SUCCESS ||
            field.unescaped_key().get(key) != simdjson::SUCCESS) {
            return "invalid bridge message: bytes is not an object";
        }
        std::string name(key);
        std::uint64_t id = 0;
        if (field.value().get_uint64().get(id) != simdjson::SUCCESS) {
            out[name] = "expected the id of staged bytes, got " + got(field.value());
        } else if (staged == nullptr) {
            out[name] = "no bytes were staged";
        } else {
            // Removes the staging even when it turns out incomplete, so an id works once. If a
            // name occurs twice, both stagings are used up and the later outcome stands.
            auto taken = staged->take(id);
            if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&taken)) {
                out[name] = std::move(*bytes);
            } else {
                out[name] = std::get<std::string>(taken);
            }
        }
    }
    return {};
}

// An argument named in "bytes": only byte arrays travel that way.
std::string fromStaged(ArgType type, std::variant<std::vector<std::uint8_t>, std::string>& taken,
                       ArgValue& out) {
    // A failed take is reported before the type is looked at, so a number argument naming an
    // unknown id hears about the id.
    if (auto* why = std::get_if<std::string>(&taken)) return *why;
    switch (type) {
        case ArgType::ByteArray:
            out = std::move(std::get<std::vector<std::uint8_t>>(taken));
            return {};
        case ArgType::Number:
            return "expected a number, got staged bytes";
        case ArgType::String:
            return "expected a string, got staged bytes";
    }
    return "unknown argument type";
}

// Also the answer for unbalanced brackets and for text after the object, both caught by openRoot.
constexpr const char* kNotAnObject = "invalid bridge message: not a JSON object";
constexpr const char* kMalformed = "invalid bridge message: malformed JSON";

// A member looked up in an object. After any error but a missing member
// simdjson's iterator is dead, and using it again dereferences null, so such
// an error, or a dead iterator, ends the reading of the message.
enum class Member { Found, Absent, Broken };

// `out` may be used only after Found. The search does not depend on the order of members, so the
// page may write them in any order.
Member lookUp(od::document& doc, od::object& object, std::string_view key, od::value& out) {
    if (!doc.is_alive()) return Member::Broken;
    const simdjson::error_code error = object.find_field_unordered(key).get(out);
    if (error == simdjson::SUCCESS) return Member::Found;
    return error == simdjson::NO_SUCH_FIELD ? Member::Absent : Member::Broken;
}

// Opens the message's one object once its structure is whole: balanced, and
// followed by nothing but white space. The lookups skip what they do not
// need without reading it, so they would not notice either.
bool openRoot(od::document& doc, std::string_view text, od::object& root) {
    std::string_view raw;
    if (doc.get_object().get(root) != simdjson::SUCCESS ||
        root.raw_json().get(raw) != simdjson::SUCCESS) {
        return false;
    }
    // Pointer arithmetic within one buffer: `text` must be the very buffer the document was parsed
    // from, not an equal copy. For `{"a":1} x` the object ends at 7, and the x found at 8 refuses
    // the message.
    const auto end = static_cast<std::size_t>(raw.data() + raw.size() - text.data());
    if (text.find_first_not_of(" \t\n\r", end) != std::string_view::npos) return false;
    // Measuring the object moved the iterator past it, so the document goes back to its start and
    // the object is opened afresh for the lookups.
    doc.rewind();
    return doc.get_object().get(root) == simdjson::SUCCESS;
}

}  // namespace

// The size is checked before anything is dropped or allocated, so a refused request costs no
// waiting staging and no id.
std::variant<std::uint64_t, std::string> StagedBytes::open(std::uint64_t size) {
    if (size > kMaxSize) {
        return "StagedBytes::open: " + std::to_string(size) + " bytes is more than " +
               std::to_string(kMaxSize);
    }
    while (stagings_.size() >= kMaxPending) stagings_.erase(stagings_.begin());
    // Ids only grow, and the lowest is the oldest, which is why making room erases from the front.
    const std::uint64_t id = nextId_++;
    stagings_[id].bytes.resize(static_cast<std::size_t>(size));
    return id;
}

// Slices map each start to its end, exclusive, and never overlap. With 0-4 and 10-12 written in a
// staging of 16 bytes, offset 4 is offered the 6 bytes up to 10, offset 2 is refused as written,
// and offset 16 is allowed but offered no room.
std::optional<std::string> StagedBytes::append(std::uint64_t id, std::uint64_t offset,
                                               const Filler& fill) {
    const auto it = stagings_.find(id);
    if (it == stagings_.end()) return "StagedBytes::append: no staging " + std::to_string(id);
    Staging& staging = it->second;
    if (offset > staging.bytes.size()) {
        return "StagedBytes::append: offset " + std::to_string(offset) + " is past the end of " +
               "staging " + std::to_string(id) + " (" + std::to_string(staging.bytes.size()) +
               " bytes)";
    }
    const auto start = static_cast<std::size_t>(offset);
    // The first slice that starts after `start`. Only the one before it can cover `start`, so
    // checking that single neighbour is enough.
    const auto next = staging.slices.upper_bound(start);
    if (next != staging.slices.begin() && std::prev(next)->second > start) {
        return "StagedBytes::append: staging " + std::to_string(id) + " already holds byte " +
               std::to_string(start);
    }
    const std::size_t end = next == staging.slices.end() ? staging.bytes.size() : next->first;
    auto wrote = fill(std::span(staging.bytes).subspan(start, end - start));
    // Nothing is recorded on failure, so the same offset can be offered again, even if part of the
    // room was already overwritten.
    if (auto* why = std::get_if<std::string>(&wrote)) return *why;
    const std::size_t length = std::get<std::size_t>(wrote);
    // An empty slice must not be recorded: it would occupy this start in the map, and the real
    // slice written there later could not be inserted. The length counts as reported, so `fill`
    // must not answer more than the room it was given.
    if (length > 0) {
        staging.slices.emplace(start, start + length);
        staging.filled += length;
    }
    return std::nullopt;
}

std::variant<std::vector<std::uint8_t>, std::string> StagedBytes::take(std::uint64_t id) {
    const auto it = stagings_.find(id);
    if (it == stagings_.end()) return "no staged bytes with id " + std::to_string(id);
    Staging staging = std::move(it->second);
    stagings_.erase(it);
    // Because slices never overlap, the two counts are equal exactly when each byte was written
    // once. A staging of size 0 is complete from the start.
    if (staging.filled != staging.bytes.size()) {
        return "staged bytes " + std::to_string(id) +
               " incomplete: " + std::to_string(staging.filled) + " of " +
               std::to_string(staging.bytes.size());
    }
    return std::move(staging.bytes);
}

// The name is copied first because the command is moved into the map, while the key and the error
// text still need it.
void CommandTable::add(Command command) {
    std::string name = command.name;
    if (!commands_.emplace(name, std::move(command)).second) {
        throw std::logic_error("CommandTable::add: command registered twice: " + name);
    }
}

// Null when no command has that name.
const Command* CommandTable::find(std::string_view name) const {
    auto it = commands_.find(std::string(name));
    return it == commands_.end() ? nullptr : &it->second;
}

// Everything read from the message is copied or moved out before returning, as the parser, the
// padded text and every view into them end with this function. Without `staged`, any id named in
// "bytes" becomes an error for its argument.
std::variant<PreparedCall, std::string> CommandTable::prepare(std::string_view message,
                                                              StagedBytes* staged) const {
    od::parser parser;
    // simdjson reads a little beyond the end of its input, which this copy makes room for. From
    // here on the copy is the text to measure against, not `message`.
    const simdjson::padded_string padded(message);
    od::document doc;
    od::object root;
    if (parser.iterate(padded).get(doc) != simdjson::SUCCESS || !openRoot(doc, padded, root)) {
        return std::string(kNotAnObject);
    }
    std::string_view nameView;
    if (root.find_field_unordered("cmd").get_string().get(nameView) != simdjson::SUCCESS) {
        return std::string("invalid bridge message: no command name");
    }
    const std::string name(nameView);
    // Staged bytes go with the call even when it fails, so none are left behind.
    Taken taken;
    od::value bytesValue;
    const Member bytes = lookUp(doc, root, "bytes", bytesValue);
    if (bytes == Member::Broken) return std::string(kMalformed);
    if (bytes == Member::Found) {
        // The ids must be read out before "args" is looked up, since on-demand values are read
        // through one moving position.
        if (std::string why = takeStaged(bytesValue, staged, taken); !why.empty()) return why;
    }
    const Command* command = find(name);
    if (command == nullptr) return "command " + name + " not found";

    // Stays unopened when "args" is missing or null; `hasArgs` then keeps the loop below from
    // searching it, and each argument must come from staged bytes.
    od::object argsObject;
    bool hasArgs = false;
    od::value argsValue;
    const Member argsMember = lookUp(doc, root, "args", argsValue);
    if (argsMember == Member::Broken) return std::string(kMalformed);
    if (argsMember == Member::Found) {
        bool isNull = false;
        if (argsValue.is_null().get(isNull) == simdjson::SUCCESS && !isNull) {
            if (argsValue.get_object().get(argsObject) != simdjson::SUCCESS) {
                return "invalid args for command `" + command->name + "`: expected an object";
            }
            hasArgs = true;
        }
    }
    auto args = std::make_shared<Args>();
    // Only declared arguments are looked up, so extra keys in "args" or "bytes" are ignored. The
    // first argument that does not fit, in the order of the specs, decides the error.
    for (const ArgSpec& spec : command->args) {
        od::value value;
        const Member member = hasArgs ? lookUp(doc, argsObject, spec.key, value) : Member::Absent;
        if (member == Member::Broken) return std::string(kMalformed);
        const bool inText = member == Member::Found;
        const auto staging = taken.find(spec.key);
        ArgValue extracted;
        std::string why;
        if (inText && staging != taken.end()) {
            why = "given both in args and in bytes";
        } else if (inText) {
            // Reads the value at once, before the next lookup moves the iterator on.
            why = extract(spec.type, value, extracted);
        } else if (staging != taken.end()) {
            why = fromStaged(spec.type, staging->second, extracted);
        } else {
            why = "missing required key";
        }
        if (!why.empty()) return argError(command->name, spec.key, why);
        args->set(spec.key, std::move(extracted));
    }
    // The call owns a copy of the handler and shares the arguments, so it can run later and on
    // another thread, without the message. The handler may move bytes out of the arguments, so a
    // second run would not find them again.
    return PreparedCall{command->name, command->affinity,
                        [handler = command->handler, args] { return handler(*args); }};
}

std::string encodeAnswer(const CommandResult& result) {
    nlohmann::ordered_json envelope;
    // The presence of an error decides, not its text: even an empty one answers "ok": false, and
    // `value` is then left out.
    if (result.error) {
        envelope = {{"ok", false}, {"error", *result.error}};
    } else {
        envelope = {{"ok", true}, {"value", result.value}};
    }
    // Replace invalid UTF-8 rather than throw: an answer must always go out.
    return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vekko
