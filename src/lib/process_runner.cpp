#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace vekko {
namespace {

// Owns one file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

// Close-on-exec, so programs started by other threads never inherit the ends.
std::optional<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Owns the spawn actions that wire the child's standard streams.
class SpawnActions {
  public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    void nullInput() { posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0); }
    void dup(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
    [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// The child's pid, or the errno of the failed start.
struct Spawned {
    pid_t pid = -1;
    int error = 0;
};

Spawned spawn(const ProcessRequest& request, const SpawnActions& actions) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // glibc reports a failed exec here (its child uses CLONE_VFORK), not as exit status 127.
    const int error =
        ::posix_spawnp(&pid, request.program.c_str(), actions.get(), nullptr, argv.data(), environ);
    return error == 0 ? Spawned{pid, 0} : Spawned{-1, error};
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program that exits without reading its input must not end the shell with
// SIGPIPE: the signal is held back on this thread while the input is written,
// and one raised by our own write is taken off again.
class SigpipeHold {
  public:
    SigpipeHold() {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    }
    ~SigpipeHold() {
        if (raised_ && !wasPending_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipeOnly_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;
    void noteRaised() { raised_ = true; }

  private:
    sigset_t pipeOnly_, previous_;
    bool wasPending_ = false;
    bool raised_ = false;
};

// Feeds the input and drains both outputs at once, so a program that fills one
// pipe while we wait on another cannot stall.
void exchange(Fd& input, std::string_view pendingInput, Fd& out, Fd& err, ProcessOutput& output) {
    SigpipeHold hold;
    if (input.get() >= 0) ::fcntl(input.get(), F_SETFL, O_NONBLOCK);
    if (pendingInput.empty()) input.reset();
    char buffer[65536];
    while (input.get() >= 0 || out.get() >= 0 || err.get() >= 0) {
        pollfd fds[3] = {{input.get(), POLLOUT, 0}, {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::write(input.get(), pendingInput.data(), pendingInput.size());
            if (n > 0) pendingInput.remove_prefix(static_cast<std::size_t>(n));
            if (n < 0 && errno == EPIPE) hold.noteRaised();
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || pendingInput.empty()) input.reset();
        }
        Fd* sources[2] = {&out, &err};
        std::string* sinks[2] = {&output.out, &output.err};
        for (int k = 0; k < 2; ++k) {
            if (fds[k + 1].revents == 0) continue;
            const ssize_t n = ::read(sources[k]->get(), buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                sources[k]->reset();
            }
        }
    }
}

}  // namespace

ProcessOutcome SystemProcessRunner::run(const ProcessRequest& request) {
    auto input = makePipe();
    auto out = makePipe();
    auto err = makePipe();
    if (!input || !out || !err) return Failure{osErrorText(errno)};
    SpawnActions actions;
    if (request.input.empty()) {
        actions.nullInput();
        input->read.reset();
    } else {
        actions.dup(input->read.get(), 0);
    }
    actions.dup(out->write.get(), 1);
    actions.dup(err->write.get(), 2);
    const Spawned spawned = spawn(request, actions);
    if (spawned.error != 0) return Failure{osErrorText(spawned.error)};
    // Our copies of the child's ends go, or the reads below never see the end.
    input->read.reset();
    out->write.reset();
    err->write.reset();
    ProcessOutput output;
    exchange(input->write, request.input, out->read, err->read, output);
    output.exitCode = waitForExit(spawned.pid);
    return output;
}

std::optional<Failure> SystemProcessRunner::launch(const ProcessRequest& request) {
    SpawnActions actions;
    actions.nullInput();
    const Spawned spawned = spawn(request, actions);
    if (spawned.error != 0) return Failure{osErrorText(spawned.error)};
    // Reaped in the background so no zombie is left; nobody waits on the answer.
    std::thread([pid = spawned.pid] { waitForExit(pid); }).detach();
    return std::nullopt;
}

bool pathExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string pickProgram(const std::vector<std::string>& paths, const std::string& bareName,
                        const PathProbe& exists) {
    for (const std::string& path : paths) {
        if (exists(path)) return path;
    }
    return bareName;
}

}  // namespace vekko
