#pragma once
// The desktop shell: one GTK window with a WebKit view on the embedded page,
// the command bridge and the event channel. No GTK type leaks out of here.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../lib/command_table.h"
#include "../lib/event_channel.h"
#include "../lib/window_commands.h"

namespace vekko::platform {

// The process's arguments without the program name.
std::vector<std::string> commandLineArguments();

struct ShellOptions {
    bool automation = false;
};

class Shell {
  public:
    explicit Shell(ShellOptions options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    WindowPort& window();
    EventChannel& events();

    // Calls `onReadable` on the UI thread whenever `fd` has data, for the life
    // of the shell, ahead of redraws and other default-priority work (MIDI
    // input must not wait behind a frame). Callable before run().
    void watchReadable(int fd, std::function<void()> onReadable);

    // UI thread: hands the pending events to the page now instead of at the
    // next idle moment, which waits behind redraws.
    void flushEvents();

    // Opens the window, runs `setupStep` once the window exists and runs the
    // event loop until the window closes; SIGINT, SIGTERM and SIGHUP close it
    // as its close button does. Answers the process exit status.
    int run(const CommandTable& commands, std::function<void()> setupStep);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vekko::platform
