// Peak memory of one page fetch whose answer carries a body of N MiB, served
// from loopback by a thread of this program: prints the outcome, the peak
// resident size and the wall time. Run by bench/page_fetch.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "fetch/page_fetch.hpp"

// Measures one loopback fetch from end to end inside a single process. A server thread accepts one
// connection and streams the body, while the main thread starts the fetch and blocks until its
// callback delivers a result. The clock and the peak therefore cover both sides.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BODY_MIB\n", argv[0]);
        return 2;
    }
    // The shift turns MiB into bytes, so 3 becomes 3145728; text that is not a number reads as 0
    // and gives an empty body.
    const unsigned long long body = std::strtoull(argv[1], nullptr, 10) << 20;
    const int srv = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port was left at zero, so the kernel picks a free one and getsockname writes it back for
    // the URL below. Listening before the fetch starts lets its connection queue until the thread
    // accepts.
    if (::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(srv, 1) != 0 ||
        ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 1;
    std::thread serve([&] {
        const int c = ::accept(srv, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
        (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        // One block is sent repeatedly, so the server adds about 1 MiB to the measured peak, not
        // the whole body.
        const std::string block(1 << 20, 'x');
        for (unsigned long long sent = 0; sent < body; sent += block.size())
            if (::send(c, block.data(), block.size(), MSG_NOSIGNAL) < 0) break;
        ::close(c);
    });

    const auto start = std::chrono::steady_clock::now();
    tez::fetch::FetchRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    tez::fetch::FetchRules rules{[](const std::string&) { return true; }, [](const std::string&) { return true; }};
    auto f = tez::fetch::PageFetch::start(req, rules);
    if (!f) return 1;
    std::promise<tez::Result<std::string>> p;
    (*f)->on_body([&](tez::Result<std::string> r) { p.set_value(std::move(r)); });
    auto r = p.get_future().get();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::shutdown(srv, SHUT_RDWR);
    ::close(srv);
    // The shutdown wakes an accept still waiting if the fetch never connected; otherwise this join
    // could hang.
    serve.join();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Linux reports ru_maxrss in KiB, hence the division by 1024.
    std::printf("body %llu MiB: %s, peak RSS %.1f MiB, %.2f s\n", body >> 20,
                r ? ("kept " + std::to_string(r->size()) + " bytes").c_str() : ("refused: " + r.error()).c_str(),
                static_cast<double>(ru.ru_maxrss) / 1024.0, secs);
    return 0;
}
