/*
 * Gives a test a real HTTP endpoint whose answers are fixed when it is constructed. The
 * constructor opens the listening socket and then starts a thread that waits, accepts, answers and
 * closes, while url() builds addresses for the port in use. The answers are not changed after
 * that, so the thread reads them without a lock; the atomic stop flag is how the destructor
 * reaches it.
 */
#pragma once
// A tiny HTTP/1.0 server on 127.0.0.1 for the curl tests: canned answers by
// path, 404 for every other path, one connection at a time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace vekko::fakes {

// Content-Length is worked out from `body` when the answer is sent, so it does not belong in
// `extraHeaders`.
struct CannedAnswer {
    int status = 200;
    std::string body;
    std::string extraHeaders;  // full lines, each ending in \r\n
};

class LocalHttpServer {
  public:
    explicit LocalHttpServer(std::map<std::string, CannedAnswer> answers)
        : answers_(std::move(answers)) {
        // Close-on-exec keeps the socket out of programs the test starts.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads back
        // which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, because serve() uses the listening socket at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalHttpServer() {
        // The order matters: raise the flag, wait for the thread, then close the socket it was
        // polling. An idle thread notices the flag within about 50 ms.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    // The thread holds `this`, so the object must stay where it is.
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    std::map<std::string, CannedAnswer> answers_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    void serve() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;  // 50 ms: checks for stop
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            answer(client);
            ::close(client);
        }
    }

    void answer(int client) {
        std::string request;
        char buffer[4096];
        // A request can arrive in pieces, so reading goes on until the blank line that ends the
        // headers. If the client hangs up first, it gets no answer.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // For "GET /a HTTP/1.1" the first space is at 3, so the path starts at 4 and runs to the
        // next space: "/a". A query string would be part of the key.
        const auto start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        auto found = answers_.find(path);
        const CannedAnswer canned =
            found != answers_.end() ? found->second : CannedAnswer{404, "<h1>Not Found</h1>", ""};
        // The lone \r\n after the extra headers is the blank line before the body, so each extra
        // line must bring its own ending.
        const std::string response =
            "HTTP/1.0 " + std::to_string(canned.status) +
            " Canned\r\nContent-Length: " + std::to_string(canned.body.size()) + "\r\n" +
            canned.extraHeaders + "\r\n" + canned.body;
        ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    }
};

}  // namespace vekko::fakes
