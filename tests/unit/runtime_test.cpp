#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "rendezvous.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
using tez::test::Rendezvous;

namespace {

// Waits for a future with a generous limit; false when it never became ready.
template <class T>
bool ready(std::future<T>& f, std::chrono::seconds limit = 60s) {
    return f.wait_for(limit) == std::future_status::ready;
}

// Runs `burst` jobs through `submit` that each wait for all the others, after
// one job has left a thread idle in the pool; true when all met.
template <class Submit>
bool burst_meets(Submit submit, std::size_t burst) {
    // Leaves a thread behind that waits for work: the case where a woken idle
    // thread was once taken for room for every queued job.
    auto warm = std::make_shared<std::promise<void>>();
    auto warm_done = warm->get_future();
    submit([warm] { warm->set_value(); });
    if (!ready(warm_done)) return false;

    auto meet = std::make_shared<Rendezvous>(burst);
    auto met = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<std::future<void>> ends;
    for (std::size_t i = 0; i < burst; ++i) {
        auto end = std::make_shared<std::promise<void>>();
        ends.push_back(end->get_future());
        submit([meet, met, end] {
            if (meet->arrive_and_wait(20s)) ++*met;
            end->set_value();
        });
    }
    for (auto& e : ends)
        if (!ready(e)) return false;
    return *met == burst;
}

}  // namespace

TEST(Runtime, QueuedTasksNeverWaitForEachOther) {
    for (std::size_t burst : {2u, 3u, 8u, 40u}) {
        EXPECT_TRUE(burst_meets([](std::function<void()> f) { tez::rt::spawn(std::move(f)); }, burst)) << burst;
        EXPECT_TRUE(burst_meets([](std::function<void()> f) { tez::rt::submit_blocking(std::move(f)); }, burst))
            << burst;
    }
}

TEST(Runtime, BlockingResultsAndExceptionsReachTheAwaitingTask) {
    auto value = tez::rt::spawn_blocking([] { return std::this_thread::get_id(); });
    ASSERT_TRUE(ready(value));
    EXPECT_NE(value.get(), std::this_thread::get_id());

    auto thrown = tez::rt::spawn_blocking([]() -> int { throw std::runtime_error("join"); });
    ASSERT_TRUE(ready(thrown));
    EXPECT_THROW(thrown.get(), std::runtime_error);
}

TEST(Runtime, AJobThatThrowsIsLoggedAndThePoolGoesOn) {
    // A throw out of a job would unwind into the thread's start and end the
    // process; it is logged with its message, and the thread takes the next job.
    tez::test::LogCapture log;
    using Submit = void (*)(std::function<void()>);
    for (Submit submit : {Submit(tez::rt::spawn), Submit(tez::rt::submit_blocking)}) {
        for (int i = 0; i < 3; ++i) submit([] { throw std::runtime_error("a fault in a job"); });
        submit([] { throw 42; });
        auto after = std::make_shared<std::promise<void>>();
        auto after_done = after->get_future();
        submit([after] { after->set_value(); });
        ASSERT_TRUE(ready(after_done));
    }
    std::size_t faults = 0, unknown = 0;
    for (int i = 0; i < 500 && (faults != 6 || unknown != 2); ++i) {
        std::this_thread::sleep_for(10ms);
        faults = unknown = 0;
        for (const auto& m : log.messages("helper")) {
            faults += m == "pool job ended by an exception: a fault in a job";
            unknown += m == "pool job ended by an exception: unknown exception";
        }
    }
    EXPECT_EQ(faults, 6u);
    EXPECT_EQ(unknown, 2u);
    EXPECT_EQ(tez::rt::guarded("here", [] { throw std::length_error("too long"); }), "too long");
    EXPECT_EQ(tez::rt::guarded("here", [] {}), std::nullopt);
}
