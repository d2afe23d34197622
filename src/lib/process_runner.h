#pragma once
// Starting outside programs: always with an argument vector, never through a
// shell. Handlers take a ProcessRunner so tests can put fakes in its place.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "os_text.h"

namespace vekko {

struct ProcessRequest {
    std::string program;  // a path if it holds a slash, else looked up on PATH
    std::vector<std::string> args;
    std::string input;  // fed to standard input, which is then closed
};

struct ProcessOutput {
    int exitCode = -1;  // -1 when a signal ended the program
    std::string out;    // standard output, raw bytes
    std::string err;    // standard error, raw bytes
    [[nodiscard]] bool succeeded() const { return exitCode == 0; }
};

// A finished run, or why the program could not start (an OS error text).
using ProcessOutcome = std::variant<ProcessOutput, Failure>;

class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;
    // Waits for the program to end, capturing both outputs in full.
    virtual ProcessOutcome run(const ProcessRequest& request) = 0;
    // Starts the program and does not wait; answers a start failure or nothing.
    // Its standard input is empty and its outputs are the shell's own.
    virtual std::optional<Failure> launch(const ProcessRequest& request) = 0;
};

// The real thing: posix_spawnp, pipes and poll. Stateless, so any thread may use it.
class SystemProcessRunner : public ProcessRunner {
  public:
    ProcessOutcome run(const ProcessRequest& request) override;
    std::optional<Failure> launch(const ProcessRequest& request) override;
};

// Whether a path's metadata can be read; any failure counts as absent.
using PathProbe = std::function<bool(const std::string& path)>;
bool pathExists(const std::string& path);

// The first of `paths` that exists, else `bareName` for a PATH lookup.
std::string pickProgram(const std::vector<std::string>& paths, const std::string& bareName,
                        const PathProbe& exists);

}  // namespace vekko
