/*
 * Runs the commands that read, configure and choose the data folder against the fixture's private
 * home, with a scripted folder picker in place of the desktop's. A test installs an answer through
 * picker_answers, calls the command, then compares the reply, the folder in force, the stored file
 * and the recorded picks. Refusals are expected to leave folder and file as they were. The last
 * test plays the main loop itself, to show on which thread the picker runs and that its answer may
 * come later from another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>

#include "commands/data_dir_commands.hpp"
#include "data_dir/persist.hpp"
#include "data_dir_fixture.hpp"
#include "log_capture.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using PickDone = std::function<void(tez::Result<std::optional<fs::path>>)>;

class DataDirCommandsTest : public tez::test::DataDirTest {
protected:
    // A picker that records its request and answers with `answer`.
    void picker_answers(std::function<void(PickDone&)> answer) {
        // The answer is captured by value, so it outlives this call. A second picker_answers call
        // replaces the picker but keeps the earlier entries in picks, which is why tests look at
        // picks[0] and then picks.at(1).
        app.desktop.pick_folder = [this, answer](const std::string& title, const std::optional<fs::path>& start,
                                                 PickDone done) {
            // Recorded before answering, so a picker that drops the request still leaves its
            // entry.
            picks.push_back({title, start});
            answer(done);
        };
    }
    struct Pick { std::string title; std::optional<fs::path> start; };
    std::vector<Pick> picks;
};

TEST_F(DataDirCommandsTest, GetAndConfigure) {
    EXPECT_EQ(tez::get_data_dir(app), std::nullopt);
    EXPECT_EQ(tez::configure_data_dir(app, "").error(), "path is required");

    auto r = tez::configure_data_dir(app, (root / "Work").string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (root / "Work").string());  // the folder itself, no subfolder
    EXPECT_EQ(tez::get_data_dir(app), (root / "Work").string());
    EXPECT_TRUE(fs::is_directory(root / "Work"));
    EXPECT_FALSE(fs::exists(root / "Work/TEZ Helper"));

    // The empty path is still reported as such once a folder is in force, so that test comes
    // before the one for an existing setting.
    EXPECT_EQ(tez::configure_data_dir(app, "").error(), "path is required");
    // Even the folder already in force is refused; configure sets a folder once and does not
    // compare.
    for (const fs::path& again : {root / "Work", root / "Other"})
        EXPECT_EQ(tez::configure_data_dir(app, again.string()).error(),
                  "data directory already configured; use choose_data_dir to change it");
    // The refusal must come before any folder is made.
    EXPECT_FALSE(fs::exists(root / "Other"));
    EXPECT_EQ(tez::get_data_dir(app), (root / "Work").string());
}

TEST_F(DataDirCommandsTest, ConfigureRefusalsPassThroughAndChangeNothing) {
    EXPECT_EQ(tez::configure_data_dir(app, home.string()).error(),
              "'" + home.string() + "' is your home directory; choose a subfolder.");
    EXPECT_EQ(tez::configure_data_dir(app, "/x/../y").error(), "path may not contain '..': /x/../y");
    // Blanks are not trimmed: the text counts as a relative name, and none of its ancestors
    // exists.
    EXPECT_EQ(tez::configure_data_dir(app, "   ").error(), "no existing ancestor of '   '");
    EXPECT_EQ(tez::get_data_dir(app), std::nullopt);
}

TEST_F(DataDirCommandsTest, ChooseAppliesThePickWithTheProductSubfolder) {
    picker_answers([&](PickDone& done) { done(std::optional<fs::path>(root / "Data")); });
    auto r = tez::choose_data_dir(app);
    ASSERT_TRUE(r.ok()) << r.error();
    // A picked folder gets the product subfolder, unlike a configured one, which is used as it is.
    EXPECT_EQ(*r, (root / "Data/TEZ Helper").string());
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0].title, "Choose folder for TEZ Helper files");
    EXPECT_EQ(picks[0].start, std::nullopt);  // nothing in force yet

    // Later picks start in the parent of the folder in force and replace it.
    picker_answers([&](PickDone& done) { done(std::optional<fs::path>(root / "Second/TEZ Helper")); });
    r = tez::choose_data_dir(app);
    ASSERT_TRUE(r.ok()) << r.error();
    // The pick already ends in the product name, so no second subfolder is added below it.
    EXPECT_EQ(*r, (root / "Second/TEZ Helper").string());
    // The folder in force was Data/TEZ Helper, so the picker opens in Data.
    EXPECT_EQ(picks.at(1).start, root / "Data");
    EXPECT_EQ(tez::get_data_dir(app), (root / "Second/TEZ Helper").string());
    EXPECT_EQ(read(config_file()), R"({"path":")" + (root / "Second/TEZ Helper").string() + R"("})");
    // The scope is widened once for each accepted folder, in order; the earlier folder is not
    // taken back.
    EXPECT_EQ(allowed, (std::vector<fs::path>{root / "Data/TEZ Helper", root / "Second/TEZ Helper"}));
}

TEST_F(DataDirCommandsTest, ChooseFailuresKeepTheFolderInForce) {
    ASSERT_TRUE(tez::configure_data_dir(app, (root / "Keep").string()).ok());
    // Kept as bytes, to show at the end that no failed choice rewrote the file.
    const std::string before = read(config_file());
    struct Case { std::function<void(PickDone&)> answer; std::optional<std::string> want; };  // nullopt: null reply
    const std::vector<Case> cases = {
        {[](PickDone& d) { d(std::optional<fs::path>()); }, std::nullopt},
        {[](PickDone& d) { d(tez::err("URL is not a valid path")); }, "invalid picker result: URL is not a valid path"},
        {[](PickDone&) {}, "picker channel closed: channel closed"},  // dropped unanswered
        {[](PickDone& d) { d(std::optional<fs::path>("/")); },
         "'/' is a filesystem root; choose a folder inside your user directory."},
        {[&](PickDone& d) { d(std::optional<fs::path>(home)); },
         "'" + home.string() + "' is your home directory; choose a subfolder."},
        {[](PickDone& d) { d(std::optional<fs::path>("/usr/share")); }, "'/usr/share' is a system folder."},
    };
    for (const auto& c : cases) {
        picker_answers(c.answer);
        auto r = tez::choose_data_dir(app);
        if (c.want) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.want);
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, std::nullopt);
        }
        EXPECT_EQ(tez::get_data_dir(app), (root / "Keep").string());
    }
    EXPECT_EQ(read(config_file()), before);
    // The parent of Keep is root, and each pick starts there because none of the failures moved
    // the setting.
    for (const auto& p : picks) EXPECT_EQ(p.start, root);

    // With no picker installed the command must return the same error as for a dropped request,
    // not wait for an answer.
    app.desktop.pick_folder = nullptr;
    EXPECT_EQ(tez::choose_data_dir(app).error(), "picker channel closed: channel closed");
}

TEST_F(DataDirCommandsTest, AFolderThePickerMadeForARefusedChoiceIsRemovedAgain) {
    ASSERT_TRUE(tez::configure_data_dir(app, (root / "Keep").string()).ok());
    // One that was there before the picker opened: its time is before any pick's.
    const fs::path before = home / ".before";
    fs::create_directory(before);
    struct stat st{};
    ASSERT_EQ(::stat(before.c_str(), &st), 0);
    timespec now{};
    // Waits until the coarse clock has passed the folder's change time. File times on Linux come
    // from this clock, which moves in ticks, so a folder made within the same tick as the pick
    // could not be told from one the picker made.
    do ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    while (now.tv_sec < st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));

    const std::string hidden = " is a hidden configuration directory.";
    struct Case {
        std::string what;
        fs::path picked;
        bool made;        // the picker makes it, as for a name typed into it
        bool filled;      // and something is put into it before the answer
        bool stays;
        std::string want; // empty: accepted
    };
    const std::vector<Case> cases = {
        {"made and refused", home / ".typed", true, false, false, "'" + (home / ".typed").string() + "'" + hidden},
        {"made, filled, refused", home / ".filled", true, true, true, "'" + (home / ".filled").string() + "'" + hidden},
        {"there before, refused", before, false, false, true, "'" + before.string() + "'" + hidden},
        {"made and taken", root / "Typed", true, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Creation happens inside the callback, so the folder's time falls between the opening of
        // the picker and its answer.
        picker_answers([&](PickDone& done) {
            if (c.made) fs::create_directory(c.picked);
            if (c.filled) std::ofstream(c.picked / "note.txt") << "mine";
            done(std::optional<fs::path>(c.picked));
        });
        tez::test::LogCapture cap;
        auto r = tez::choose_data_dir(app);
        if (c.want.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.want);
        }
        // Of the three refused folders only the empty one made during the pick goes; the filled
        // one and the one that was there before stay.
        EXPECT_EQ(fs::is_directory(c.picked), c.stays);
        const std::string removed = "Removed " + c.picked.string() + ", made by the folder picker for a refused choice";
        const auto lines = cap.messages("helper::data_dir");
        // The log line must match the removal: exactly one when the folder went, none when it
        // stayed.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), removed), c.stays ? 0 : 1);
    }
    EXPECT_TRUE(fs::exists(home / ".filled/note.txt"));
}

TEST_F(DataDirCommandsTest, PickerRunsOnTheMainThreadAndAnswersFromAnywhere) {
    // A stand-in main loop: posted jobs run on this thread.
    std::mutex m;
    // Lets the test thread sleep until choose_data_dir, running on another thread, has posted its
    // job; m guards jobs.
    std::condition_variable cv;
    std::vector<std::function<void()>> jobs;
    tez::rt::set_main_poster([&](std::function<void()> fn) {
        std::lock_guard lock(m);
        jobs.push_back(std::move(fn));
        cv.notify_all();
    });
    std::thread::id picker_thread;
    std::thread answerer;
    app.desktop.pick_folder = [&](const std::string&, const std::optional<fs::path>&, PickDone done) {
        picker_thread = std::this_thread::get_id();
        // The picker returns at once and the answer follows from a further thread. The callback is
        // copied into that thread, since the parameter is gone when the picker returns.
        answerer = std::thread([this, done] { done(std::optional<fs::path>(root / "Late")); });
    };
    // Must run on another thread: the call waits for the answer, and this thread has yet to run
    // the posted job.
    auto result = std::async(std::launch::async, [&] { return tez::choose_data_dir(app); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !jobs.empty(); }));
    }
    // While the picker is open, the setting lock is free: a configure goes through.
    ASSERT_TRUE(tez::configure_data_dir(app, (root / "Meanwhile").string()).ok());
    std::function<void()> job;
    {
        std::lock_guard lock(m);
        // Moved out under the lock but run after it is released, so the job itself does not
        // execute with m held.
        job = std::move(jobs.front());
    }
    job();
    // Waits for the late answer, which sets answerer free to be joined; the thread object was
    // assigned when job() ran the picker.
    auto r = result.get();
    answerer.join();
    // The poster refers to m, cv and jobs on this stack, so it is cleared before they go out of
    // scope.
    tez::rt::set_main_poster(nullptr);
    EXPECT_EQ(picker_thread, std::this_thread::get_id());
    ASSERT_TRUE(r.ok()) << r.error();
    // The choice ends after the configure and so replaces Meanwhile, in the file as well.
    EXPECT_EQ(*r, (root / "Late/TEZ Helper").string());
    auto rec = tez::decode_persisted_data_dir(read(config_file()));
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->path, (root / "Late/TEZ Helper").string());
}
