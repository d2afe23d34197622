#pragma once
// The bridge's command table: exact-name lookup, argument extraction and
// checking. The platform layer decides on which thread a prepared call runs.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "command.h"

namespace vekko {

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

    // `message` is the bridge's JSON text: {"cmd": name, "args": {...}}, where
    // "args" may be absent or null for commands without arguments. Answers an
    // error text (not found, bad message or bad argument) or a call to run.
    std::variant<PreparedCall, std::string> prepare(std::string_view message) const;

  private:
    std::unordered_map<std::string, Command> commands_;
};

// The page's answer envelope: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string encodeAnswer(const CommandResult& result);

}  // namespace vekko
