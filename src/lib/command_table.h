#pragma once
// The bridge's command table: exact-name lookup, argument extraction and
// checking, and the byte arguments staged ahead of their calls. The platform
// layer decides on which thread a prepared call runs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "command.h"

namespace vekko {

// Byte arguments the page hands over ahead of their call, never as text:
// opened with their size, filled a slice at a time in any order (slices may
// overtake each other on their way), then taken by the call that names their
// id. Single-threaded (the UI thread).
class StagedBytes {
  public:
    // The longest export is about 4 MB; the cap, in bytes, only keeps a bad
    // size from exhausting memory.
    static constexpr std::uint64_t kMaxSize = std::uint64_t{256} << 20;
    // Unclaimed stagings beyond this many are dropped, the oldest first.
    static constexpr std::size_t kMaxPending = 4;

    // Writes at most `room.size()` bytes into `room`; answers how many it
    // wrote, or an error text.
    using Filler = std::function<std::variant<std::size_t, std::string>(std::span<std::uint8_t>)>;

    // Answers the new staging's id, or an error text.
    std::variant<std::uint64_t, std::string> open(std::uint64_t size);
    // Writes a slice at `offset`, into the room up to the next slice written
    // or the end; a slice where bytes are already is refused.
    std::optional<std::string> append(std::uint64_t id, std::uint64_t offset, const Filler& fill);
    // Removes the staging and answers its bytes, or an error text when it is
    // unknown or not yet full.
    std::variant<std::vector<std::uint8_t>, std::string> take(std::uint64_t id);

  private:
    struct Staging {
        std::vector<std::uint8_t> bytes;
        std::map<std::size_t, std::size_t> slices;  // start → end of each slice written
        std::size_t filled = 0;                     // bytes written, all slices together
    };
    std::map<std::uint64_t, Staging> stagings_;  // ids grow, so the oldest comes first
    std::uint64_t nextId_ = 1;
};

// A call whose name and arguments passed the checks; run() calls the handler.
struct PreparedCall {
    std::string name;
    Affinity affinity = Affinity::UiThread;
    std::function<CommandResult()> run;
};

class CommandTable {
  public:
    // Registering a name twice is a programming error and throws.
    void add(Command command);
    const Command* find(std::string_view name) const;

    // `message` is the bridge's JSON text: {"cmd": name, "bytes": {key: id},
    // "args": {...}}. "args" may be absent or null for commands without
    // arguments; "bytes", when present, names byte arguments staged in
    // `staged`, which the call takes whether or not it goes on to run.
    // Answers an error text (not found, bad message or bad argument) or a
    // call to run.
    std::variant<PreparedCall, std::string> prepare(std::string_view message,
                                                    StagedBytes* staged = nullptr) const;

  private:
    std::unordered_map<std::string, Command> commands_;
};

// The page's answer envelope: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string encodeAnswer(const CommandResult& result);

}  // namespace vekko
