#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "fs/watcher.hpp"
#include "test_dirs.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tez::fsops::RawChange;
using tez::fsops::WatchEvent;
using tez::fsops::WatchKind;

namespace {

// Collects the batches a watch delivers; a batch ends when the delay has
// passed without a further event.
class Sink {
public:
    void push(const WatchEvent& e) {
        std::lock_guard lock(m_);
        events_.push_back(e);
        cv_.notify_all();
    }
    // Waits until `n` events have arrived (or the time is up) and takes them.
    std::vector<WatchEvent> take(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
        auto out = std::move(events_);
        events_.clear();
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<WatchEvent> events_;
};

void touch(const fs::path& p) { std::ofstream(p) << "lock"; }

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(WatchGathering, EachPathGetsItsNetChange) {
    using R = RawChange;
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, R>> raw;
        std::vector<std::pair<WatchKind, std::vector<std::string>>> want;
    };
    const std::vector<Case> cases{
        {"created and written", {{"a", R::Appeared}, {"a", R::Changed}}, {{WatchKind::Create, {"a"}}}},
        {"created and removed", {{"a", R::Appeared}, {"a", R::Disappeared}}, {{WatchKind::Remove, {"a"}}}},
        {"replaced", {{"a", R::Disappeared}, {"a", R::Appeared}}, {{WatchKind::Modify, {"a"}}}},
        {"removed", {{"a", R::Changed}, {"a", R::Disappeared}}, {{WatchKind::Remove, {"a"}}}},
        {"grouped by kind",
         {{"x", R::Appeared}, {"y", R::Disappeared}, {"z", R::Appeared}, {"w", R::Changed}, {"y", R::Disappeared}},
         {{WatchKind::Create, {"x", "z"}}, {WatchKind::Remove, {"y"}}, {WatchKind::Modify, {"w"}}}},
    };
    for (const auto& c : cases) {
        auto got = tez::fsops::gather_changes(c.raw);
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.want[i].first) << c.what;
            EXPECT_EQ(got[i].paths, c.want[i].second) << c.what;
        }
    }
}

TEST(Watcher, OfficeLockFilesArriveBatchedByTheDelay) {
    tez::test::TempDir d;
    const std::string folder = (d.path() / "Editing").string();
    fs::create_directories(folder);
    Sink sink;
    auto w = tez::fsops::watch_path(folder, 300ms, [&](const WatchEvent& e) { sink.push(e); });
    ASSERT_TRUE(w.ok()) << w.error();

    const std::string word = folder + "/~$name.docx";
    const std::string lo = folder + "/.~lock.name.docx#";
    touch(word);
    touch(lo);
    auto created = sink.take(1);
    ASSERT_EQ(created.size(), 1u) << "both creations belong to one window";
    EXPECT_EQ(created[0].kind, WatchKind::Create);
    EXPECT_EQ(sorted(created[0].paths), sorted({word, lo}));

    fs::remove(word);
    fs::remove(lo);
    auto removed = sink.take(1);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].kind, WatchKind::Remove);
    EXPECT_EQ(sorted(removed[0].paths), sorted({word, lo}));

    // A lock that comes and goes within one window is reported gone.
    touch(lo);
    fs::remove(lo);
    auto blink = sink.take(1);
    ASSERT_EQ(blink.size(), 1u);
    EXPECT_EQ(blink[0].kind, WatchKind::Remove);
    EXPECT_EQ(blink[0].paths, std::vector<std::string>{lo});
}

TEST(Watcher, PathsKeepTheWatchedTextAndStayInTheFolder) {
    tez::test::TempDir d;
    fs::create_directories(d.path() / "real" / "sub");
    fs::create_directory_symlink(d.path() / "real", d.path() / "alias");
    const std::string folder = (d.path() / "alias").string();
    Sink sink;
    auto w = tez::fsops::watch_path(folder, 100ms, [&](const WatchEvent& e) { sink.push(e); });
    ASSERT_TRUE(w.ok()) << w.error();

    touch(d.path() / "real" / "sub" / "deeper.docx");  // below the folder: not watched
    touch(d.path() / "real" / "report.docx");
    auto got = sink.take(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].paths, std::vector<std::string>{folder + "/report.docx"});

    fs::rename(d.path() / "real" / "report.docx", d.path() / "real" / "renamed.docx");
    auto moved = sink.take(2);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].kind, WatchKind::Remove);
    EXPECT_EQ(moved[0].paths, std::vector<std::string>{folder + "/report.docx"});
    EXPECT_EQ(moved[1].kind, WatchKind::Create);
    EXPECT_EQ(moved[1].paths, std::vector<std::string>{folder + "/renamed.docx"});
}

TEST(Watcher, StoppedWatchDeliversNothing) {
    tez::test::TempDir d;
    Sink sink;
    auto w = tez::fsops::watch_path(d.path().string(), 50ms, [&](const WatchEvent& e) { sink.push(e); });
    ASSERT_TRUE(w.ok());
    touch(d.path() / "one");
    ASSERT_EQ(sink.take(1).size(), 1u);
    (*w)->stop();
    touch(d.path() / "two");
    EXPECT_TRUE(sink.take(1, 400ms).empty());
}

TEST(Watcher, MissingFolderIsReported) {
    tez::test::TempDir d;
    const std::string missing = (d.path() / "nope").string();
    auto w = tez::fsops::watch_path(missing, 500ms, [](const WatchEvent&) {});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().rfind("watch " + missing + ": ", 0), 0u) << w.error();
}
