#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/file_names.hpp"
#include "data_dir/leftovers.hpp"
#include "data_dir/validate.hpp"
#include "data_dir_fixture.hpp"
#include "log_capture.hpp"

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "partial";
}

// Names as the downloads make them.
std::string download_temp() { return ".helper-download-" + tez::temp_name_stamp() + ".tmp"; }
std::string zip_temp() { return ".helper-zip-" + tez::temp_name_stamp() + ".tmp"; }

}  // namespace

TEST(DownloadTempNames, OnlyTheDownloadsOwnNames) {
    EXPECT_TRUE(tez::is_download_temp_name(download_temp()));
    EXPECT_TRUE(tez::is_download_temp_name(zip_temp()));
    for (const char* other : {".helper-download-.tmp", ".helper-download-18C2.tmp", ".helper-download-18c2.tmp.docx",
                              ".helper-download-18c2", "helper-download-18c2.tmp", ".helper-download-18c2 (1).tmp",
                              ".helper-zip-xyz.tmp", ".helper-other-18c2.tmp", "report.tmp", ".~lock.report.docx#"})
        EXPECT_FALSE(tez::is_download_temp_name(other)) << other;
}

class Leftovers : public tez::test::DataDirTest {
protected:
    Leftovers() : data(root / "Documents" / "TEZ Helper"), outside(root / "outside") {
        fs::create_directories(data);
        fs::create_directories(outside);
    }
    const fs::path data;
    const fs::path outside;
};

TEST_F(Leftovers, TheTemporariesOfTheRecordLayoutGoAndNothingElse) {
    const std::vector<fs::path> gone = {
        data / "Valuations" / "1234" / "Editing" / download_temp(),
        data / "Valuations" / "1234" / "Editing" / download_temp(),
        data / "Staging" / "Valuations" / "77" / "Editing" / download_temp(),
        data / "Dev" / "Sales" / "S-9" / "Attachments" / zip_temp(),
    };
    const std::vector<fs::path> kept = {
        data / "Valuations" / "1234" / "Editing" / "report.docx",
        data / "Valuations" / "1234" / "Editing" / ".~lock.report.docx#",
        data / "Valuations" / "1234" / "Editing" / ".helper-download-notes.tmp",
        data / "Valuations" / "1234" / "Attachments" / "photos" / "site" / zip_temp(),  // below the layout
        outside / download_temp(),
    };
    for (const auto& p : gone) touch(p);
    for (const auto& p : kept) touch(p);
    // Links are never followed, neither to a folder nor as the file itself.
    fs::create_directory_symlink(outside, data / "Valuations" / "linked");
    const fs::path link_name = data / "Valuations" / "1234" / "Editing" / download_temp();
    fs::create_symlink(kept.back(), link_name);

    tez::test::LogCapture cap;
    EXPECT_EQ(tez::remove_interrupted_downloads(data), gone.size());
    for (const auto& p : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link_name)));
    std::vector<std::string> want;
    for (const auto& p : gone) want.push_back("Removed the temporary file of an interrupted download: " + p.string());
    auto got = cap.messages("helper::data_dir");
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST(ExtractionStageNames, OnlyTheExtractionsOwnNames) {
    EXPECT_TRUE(tez::is_extraction_stage_name(".helper-zip-" + tez::temp_name_stamp() + ".d"));
    for (const char* other : {".helper-zip-.d", ".helper-zip-18C2.d", ".helper-zip-18c2", ".helper-zip-18c2.tmp",
                              ".helper-zip-notes.d", "helper-zip-18c2.d", ".helper-zip-18c2.d.old", "Photos"})
        EXPECT_FALSE(tez::is_extraction_stage_name(other)) << other;
}

// A run killed while it extracted an archive leaves its stage: the start-up
// sweep removes it with everything in it, and only it.
TEST_F(Leftovers, ExtractionStagesGoWithWhatTheyHoldAndNothingElse) {
    const fs::path attachments = data / "Dev" / "Sales" / "S-9" / "Attachments";
    const fs::path stage = attachments / (".helper-zip-" + tez::temp_name_stamp() + ".d");
    const fs::path live_stage = data / "Valuations" / "1234" / "Attachments" / (".helper-zip-" + tez::temp_name_stamp() + ".d");
    for (const char* entry : {"site.jpg", "photos/a.jpg", "photos/deep/er/b.jpg", ".hidden"}) touch(stage / entry);
    fs::create_directories(stage / "empty");
    fs::create_directories(live_stage);
    // A link in the stage goes as a link; what it leads to stays.
    const fs::path kept_file = outside / "mine.txt";
    touch(kept_file);
    fs::create_symlink(kept_file, stage / "photos" / "link.txt");
    fs::create_directory_symlink(outside, stage / "linked-folder");
    const std::vector<fs::path> kept = {
        attachments / "site.jpg",
        attachments / ".helper-zip-notes.d" / "a.txt",                   // not a stamp
        attachments / "photos" / (".helper-zip-18c2.d") / "x.jpg",      // below the layout
        data / "Valuations" / "1234" / "Editing" / ".helper-zip-18c2.d",  // a file of that name
        kept_file,
    };
    for (const auto& p : kept) touch(p);
    // A link named like a stage is not followed.
    const fs::path link_stage = attachments / (".helper-zip-" + tez::temp_name_stamp() + ".d");
    fs::create_directory_symlink(outside, link_stage);

    tez::test::LogCapture cap;
    EXPECT_EQ(tez::remove_interrupted_downloads(data), 2u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(stage)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(live_stage)));
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link_stage)));
    auto got = cap.messages("helper::data_dir");
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {
        "Removed the extraction folder of an interrupted archive download: " + stage.string(),
        "Removed the extraction folder of an interrupted archive download: " + live_stage.string(),
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// The start-up restore sweeps the folder it restored, when it is there.
TEST_F(Leftovers, TheRestoreSweepsAReachableFolder) {
    const fs::path temp = data / "Valuations" / "1234" / "Editing" / download_temp();
    const fs::path doc = data / "Valuations" / "1234" / "Editing" / "report.docx";
    touch(temp);
    touch(doc);
    write(config_file(), nlohmann::ordered_json{{"path", data.string()}}.dump());
    tez::restore_data_dir(app);
    EXPECT_EQ(in_force(), data);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(fs::exists(doc));

    // A setting in the running program is no start-up: a download may be under way.
    touch(temp);
    tez::AppHandle running;
    running.allow_directory = [](const fs::path&) { return tez::Status{}; };
    ASSERT_TRUE(tez::set_data_dir(running, data.string(), true).ok());
    EXPECT_TRUE(fs::exists(temp));
}
