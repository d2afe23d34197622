#pragma once
// Test fixtures for the commands that start outside programs: a scratch
// folder, fake programs put first on PATH, and environment guards.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command_table.h"

namespace vekko::fakes {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end.
class ScratchDir {
  public:
    ScratchDir() {
        std::string name = (fs::temp_directory_path() / "vekko-test-XXXXXX").string();
        path_ = ::mkdtemp(name.data());
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

// Sets an environment variable for one test and puts the old value back.
class EnvGuard {
  public:
    EnvGuard(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// How a fake program behaves: what it prints, its exit status and an optional
// shell line run before it exits ("$@" are its arguments, $d its folder).
struct FakeBehaviour {
    std::string out;
    std::string err;
    int status = 0;
    std::string script;
};

// Writes `dir/name`, a /bin/sh script that records its arguments (NUL after
// each) in `dir/name.args`. Uses absolute paths only, so PATH may hold nothing else.
inline void writeFakeProgram(const ScratchDir& dir, const std::string& name,
                             const FakeBehaviour& behaviour) {
    writeFile(dir / (name + ".out"), behaviour.out);
    writeFile(dir / (name + ".err"), behaviour.err);
    const std::string d = dir.path().string();
    std::ostringstream sh;
    sh << "#!/bin/sh\nd='" << d << "'\n"
       << ": > \"$d/" << name << ".args\"\n"
       << "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$d/" << name << ".args\"; done\n"
       << behaviour.script << "\n"
       << "/bin/cat \"$d/" << name << ".out\"\n"
       << "/bin/cat \"$d/" << name << ".err\" >&2\n"
       << "exit " << behaviour.status << "\n";
    writeFile(dir / name, sh.str());
    ::chmod((dir / name).c_str(), 0755);
}

// The arguments of the fake's last run, or nothing when it never ran.
inline std::optional<std::vector<std::string>> recordedArgs(const ScratchDir& dir,
                                                            const std::string& name) {
    if (!fs::exists(dir / (name + ".args"))) return std::nullopt;
    std::vector<std::string> args;
    std::string all = readFile(dir / (name + ".args"));
    for (std::size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos;
         start = end + 1) {
        args.push_back(all.substr(start, end - start));
    }
    return args;
}

// Runs one bridge message through the table as the shell would and answers
// the page's envelope: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
inline nlohmann::json callCommand(const CommandTable& table, const nlohmann::json& message) {
    auto prepared = table.prepare(message.dump());
    if (auto* error = std::get_if<std::string>(&prepared)) {
        return {{"ok", false}, {"error", *error}};
    }
    return nlohmann::json::parse(encodeAnswer(std::get<PreparedCall>(prepared).run()));
}

inline nlohmann::json okValue(nlohmann::json value) {
    return {{"ok", true}, {"value", std::move(value)}};
}
inline nlohmann::json error(const std::string& text) { return {{"ok", false}, {"error", text}}; }

}  // namespace vekko::fakes
