#pragma once
// A cpp-httplib server (plain or TLS) on a free loopback port, served from its
// own thread until stopped or destroyed.
#include <chrono>
#include <thread>
#include <utility>

#include <httplib.h>

namespace tez::test {

template <class S = httplib::Server>
class LoopbackServer {
public:
    template <class... Args>
    explicit LoopbackServer(Args&&... args) : srv_(std::forward<Args>(args)...) {}
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer() { stop(); }

    // Binds and serves; returns the port, or a value below 1 when binding failed.
    int start() {
        port_ = srv_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return port_;
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return port_;
    }
    void stop() {
        if (!thread_.joinable()) return;
        srv_.stop();
        thread_.join();
    }

    S& operator*() { return srv_; }
    S* operator->() { return &srv_; }
    [[nodiscard]] int port() const { return port_; }

private:
    S srv_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace tez::test
