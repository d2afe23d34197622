#pragma once
// Types shared by the command table, its handlers and the bridge.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vekko {

enum class ArgType { Number, String, ByteArray };

struct ArgSpec {
    std::string key;
    ArgType type;
};

using ArgValue = std::variant<double, std::string, std::vector<std::uint8_t>>;

// Arguments already checked against the command's specs, so the getters
// cannot fail for a key the command declared.
class Args {
  public:
    void set(std::string key, ArgValue value) { values_[std::move(key)] = std::move(value); }
    [[nodiscard]] double number(const std::string& key) const {
        return std::get<double>(values_.at(key));
    }
    [[nodiscard]] const std::string& string(const std::string& key) const {
        return std::get<std::string>(values_.at(key));
    }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes(const std::string& key) const {
        return std::get<std::vector<std::uint8_t>>(values_.at(key));
    }
    // Moves a large payload out instead of copying it into a worker.
    std::vector<std::uint8_t> takeBytes(const std::string& key) {
        return std::move(std::get<std::vector<std::uint8_t>>(values_.at(key)));
    }

  private:
    std::map<std::string, ArgValue> values_;
};

// A command's answer: a JSON value, or an error text meant for the user.
struct CommandResult {
    nlohmann::ordered_json value;  // keys stay in the order the handler wrote them
    std::optional<std::string> error;

    static CommandResult ok(nlohmann::ordered_json v = nullptr) {
        return {std::move(v), std::nullopt};
    }
    static CommandResult fail(std::string message) { return {nullptr, std::move(message)}; }
};

// Where a handler runs: window commands touch the toolkit and stay on the UI
// thread; commands that wait for an outside program go to a worker.
enum class Affinity { UiThread, Worker };

using Handler = std::function<CommandResult(Args&)>;

struct Command {
    std::string name;
    std::vector<ArgSpec> args;
    Affinity affinity = Affinity::UiThread;
    Handler handler;
};

}  // namespace vekko
