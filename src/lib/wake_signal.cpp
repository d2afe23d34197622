#include "wake_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vekko {
namespace {

void makeNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        throw std::system_error(errno, std::generic_category(), "WakeSignal: fcntl");
    }
}

}  // namespace

WakeSignal::WakeSignal() {
    int fds[2];
    if (pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "WakeSignal: pipe");
    readFd_ = fds[0];
    writeFd_ = fds[1];
    try {
        makeNonBlocking(readFd_);
        makeNonBlocking(writeFd_);
    } catch (...) {
        close(readFd_);
        close(writeFd_);
        throw;
    }
}

WakeSignal::~WakeSignal() {
    close(readFd_);
    close(writeFd_);
}

void WakeSignal::notify() noexcept {
    // acq_rel pairs with consume(): work queued before this exchange is seen by
    // the drain that follows the consume() which reads our `true`.
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    const char byte = 1;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = write(writeFd_, &byte, 1);
}

void WakeSignal::consume() noexcept {
    char buffer[64];
    while (read(readFd_, buffer, sizeof buffer) > 0) {
    }
    pending_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace vekko
