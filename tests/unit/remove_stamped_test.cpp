// The data folder's removal of a judged file: only the file judged, reached
// without following a link, and only while its stamp still holds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "fs/fs_ops.hpp"
#include "stamp_support.hpp"
#include "test_dirs.hpp"

namespace fs = std::filesystem;
namespace ops = tez::fsops;
using tez::test::stamp_now;
using tez::test::read_file;
using tez::test::write_file;

namespace {

// Two records of the data folder with a document of the same name; the second
// has another document open in an editor, its lock file beside it.
struct DataFolder {
    tez::test::TempDir tmp;
    fs::path data = tmp.path() / "Data";
    fs::path mine = data / "Valuations" / "1" / "Editing";
    fs::path other = data / "Valuations" / "2" / "Editing";
    fs::path outside = tmp.path() / "Documents";
    DataFolder() {
        for (const auto& d : {mine, other, outside}) fs::create_directories(d);
        write_file(mine / "Report.docx", "mine");
        write_file(other / "Report.docx", "theirs");
        write_file(other / "Notes.docx", "notes");
        write_file(other / ".~lock.Notes.docx#", "lock");
        write_file(outside / "Report.docx", "user's own");
    }
    // The names in a folder, sorted.
    std::vector<std::string> names_in(const fs::path& d) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST(RemoveStamped, RemovesOnlyTheJudgedFileInsideTheDataFolder) {
    struct Case {
        const char* name;
        // Makes the scene; gives the path asked for and the stamp expected.
        std::function<std::pair<fs::path, ops::Stamp>(DataFolder&)> scene;
        std::optional<ops::StampedRemoval> outcome;  // none: refused
        std::string refusal;
    };
    auto plain = [](DataFolder& f) { return std::pair{f.mine / "Report.docx", stamp_now(f.mine / "Report.docx")}; };
    const std::vector<Case> cases = {
        {"its stamp holds", plain, ops::StampedRemoval::removed, ""},
        {"it is not there", [](DataFolder& f) {
             auto s = stamp_now(f.mine / "Report.docx");
             fs::remove(f.mine / "Report.docx");
             return std::pair{f.mine / "Report.docx", s};
         }, ops::StampedRemoval::gone, ""},
        {"its folder is not there", [](DataFolder& f) {
             auto s = stamp_now(f.mine / "Report.docx");
             fs::remove_all(f.mine);
             return std::pair{f.mine / "Report.docx", s};
         }, ops::StampedRemoval::gone, ""},
        // What a stat through the link reads is the other record's file: its stamp holds there.
        {"its Editing folder is a link to another record's", [](DataFolder& f) {
             fs::remove_all(f.mine);
             fs::create_directory_symlink(f.other, f.mine);
             return std::pair{f.mine / "Report.docx", stamp_now(f.other / "Report.docx")};
         }, std::nullopt, "a folder on its path is a symbolic link, which is not followed"},
        {"its record folder is a link", [](DataFolder& f) {
             fs::remove_all(f.mine.parent_path());
             fs::create_directory_symlink(f.other.parent_path(), f.mine.parent_path());
             return std::pair{f.mine / "Report.docx", stamp_now(f.other / "Report.docx")};
         }, std::nullopt, "a folder on its path is a symbolic link, which is not followed"},
        {"it is a link to another record's file", [](DataFolder& f) {
             fs::remove(f.mine / "Report.docx");
             fs::create_symlink(f.other / "Report.docx", f.mine / "Report.docx");
             return std::pair{f.mine / "Report.docx", stamp_now(f.other / "Report.docx")};
         }, std::nullopt, "a symbolic link, which is not followed"},
        {"it lies outside the data folder", [](DataFolder& f) {
             return std::pair{f.outside / "Report.docx", stamp_now(f.outside / "Report.docx")};
         }, std::nullopt, "not inside"},
        {"it is the data folder itself", [](DataFolder& f) {
             return std::pair{f.data, stamp_now(f.mine / "Report.docx")};
         }, std::nullopt, "not inside"},
        {"it is a folder", [](DataFolder& f) {
             return std::pair{f.mine, stamp_now(f.mine / "Report.docx")};
         }, std::nullopt, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataFolder f;
        auto [path, stamp] = c.scene(f);
        auto r = ops::remove_stamped(f.data, path, stamp);
        if (c.outcome) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, *c.outcome);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().rfind("remove " + path.string() + ": ", 0), 0u) << r.error();
            EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
        }
        // Another record's files, its lock file and the user's own file are never touched.
        EXPECT_EQ(read_file(f.other / "Report.docx"), "theirs");
        EXPECT_EQ(f.names_in(f.other), (std::vector<std::string>{".~lock.Notes.docx#", "Notes.docx", "Report.docx"}));
        EXPECT_EQ(read_file(f.outside / "Report.docx"), "user's own");
        if (fs::is_directory(f.mine)) {
            for (const auto& name : f.names_in(f.mine)) EXPECT_EQ(name.rfind(".tez-", 0), std::string::npos) << name;
        }
    }
}

// Each part of the stamp tells on its own; a part the caller leaves out is not compared.
TEST(RemoveStamped, AStampThatNoLongerHoldsKeepsTheFile) {
    struct Case {
        const char* name;
        std::function<void(ops::Stamp&)> change;
        ops::StampedRemoval outcome;
    };
    const std::vector<Case> cases = {
        {"size", [](ops::Stamp& s) { ++s.size; }, ops::StampedRemoval::changed},
        {"mtime", [](ops::Stamp& s) { s.mtime_ns += "0"; }, ops::StampedRemoval::changed},
        {"ctime", [](ops::Stamp& s) { s.ctime_ns = "1"; }, ops::StampedRemoval::changed},
        {"file id", [](ops::Stamp& s) { s.file_id = "0:1"; }, ops::StampedRemoval::changed},
        {"no ctime nor file id given", [](ops::Stamp& s) { s.ctime_ns.reset(), s.file_id.reset(); },
         ops::StampedRemoval::removed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataFolder f;
        auto stamp = stamp_now(f.mine / "Report.docx");
        c.change(stamp);
        auto r = ops::remove_stamped(f.data, f.mine / "Report.docx", stamp);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.outcome);
        EXPECT_EQ(fs::exists(f.mine / "Report.docx"), c.outcome == ops::StampedRemoval::changed);
    }
}

// A put-back time does not make an edited copy look untouched.
TEST(RemoveStamped, ATimePutBackOrASaveByRenameIsAChange) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const struct stat&)> edit;
    };
    const std::vector<Case> cases = {
        {"same-size edit, time put back (touch -r)", [](const fs::path& p, const struct stat& was) {
             write_file(p, "MINE");
             const timespec t[2] = {was.st_atim, was.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
         }},
        {"same-size save by rename keeping the time", [](const fs::path& p, const struct stat& was) {
             const fs::path tmp = p.parent_path() / "lu123.tmp";
             write_file(tmp, "MINE");
             const timespec t[2] = {was.st_atim, was.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), t, 0), 0);
             fs::rename(tmp, p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataFolder f;
        const fs::path doc = f.mine / "Report.docx";
        const auto stamp = stamp_now(doc);
        struct stat was{};
        ASSERT_EQ(::stat(doc.c_str(), &was), 0);
        tez::test::wait_for_file_clock_past(f.tmp.path(), was.st_ctim);
        c.edit(doc, was);
        struct stat now{};
        ASSERT_EQ(::stat(doc.c_str(), &now), 0);
        ASSERT_EQ(now.st_size, was.st_size);
        ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec) << "the scene keeps the time";
        auto r = ops::remove_stamped(f.data, doc, stamp);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, ops::StampedRemoval::changed);
        EXPECT_EQ(read_file(doc), "MINE");
    }
}

// A save into the file's name after it was judged is never what goes.
TEST(RemoveStamped, AFileSavedIntoItsNameAfterTheJudgementStays) {
    DataFolder f;
    const fs::path doc = f.mine / "Report.docx";
    auto r = ops::remove_stamped(f.data, doc, stamp_now(doc), [&] {
        const fs::path tmp = f.mine / "lu456.tmp";
        write_file(tmp, "edit");
        ASSERT_EQ(::rename(tmp.c_str(), doc.c_str()), 0);
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, ops::StampedRemoval::changed);
    EXPECT_EQ(read_file(doc), "edit");
    EXPECT_EQ(f.names_in(f.mine), (std::vector<std::string>{"Report.docx"}));

    // The file judged still there when its turn comes: it goes, and nothing else.
    auto again = ops::remove_stamped(f.data, doc, stamp_now(doc), [&] { write_file(f.mine / "beside.txt", "x"); });
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, ops::StampedRemoval::removed);
    EXPECT_EQ(f.names_in(f.mine), (std::vector<std::string>{"beside.txt"}));
}

// Kernels without openat2 take the walk; both refuse a link and a step out.
TEST(RemoveStamped, BothWaysToTheFolderRefuseLinksAndStepsOut) {
    DataFolder f;
    fs::create_directory_symlink(f.other, f.data / "Valuations" / "3");
    tez::Fd top(::open(f.data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top.valid());
    struct Case {
        const char* rel;
        int error;  // 0: opened
    };
    for (bool walk : {false, true}) {
        for (const auto& c : {Case{"Valuations/1/Editing", 0}, Case{"", 0}, Case{"Valuations/3", ELOOP},
                              Case{"Valuations/3/", ELOOP}, Case{"Valuations/../..", EXDEV},
                              Case{"Valuations/9", ENOENT}, Case{"Valuations/1/Editing/Report.docx", ENOTDIR}}) {
            SCOPED_TRACE(std::string(c.rel) + (walk ? " (walk)" : " (openat2)"));
            auto r = ops::open_folder_beneath(top.get(), c.rel, walk);
            if (c.error == 0) {
                EXPECT_TRUE(r.ok()) << (r.ok() ? 0 : r.error());
            } else {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error(), c.error);
            }
        }
    }
}

// The page's plain remove: an empty folder strictly inside the data folder,
// reached without a link; anything else stays, with the system's reason.
TEST(RemoveEmptyFolder, OnlyAnEmptyFolderInsideTheDataFolderGoes) {
    struct Case {
        const char* name;
        // Makes the scene; gives the path asked for.
        std::function<fs::path(DataFolder&)> scene;
        std::string refusal;  // empty: removed
    };
    const std::vector<Case> cases = {
        {"an empty folder", [](DataFolder& f) {
             fs::create_directories(f.data / "Valuations" / "3" / "Attachments");
             return f.data / "Valuations" / "3" / "Attachments";
         }, ""},
        {"an empty folder written with a trailing separator", [](DataFolder& f) {
             fs::create_directories(f.data / "Sales");
             return fs::path((f.data / "Sales").string() + "/");
         }, ""},
        {"a folder that holds a file", [](DataFolder& f) { return f.mine; }, "Directory not empty"},
        {"a user's subfolder with files", [](DataFolder& f) {
             write_file(f.data / "Taxes" / "2025.pdf", "tax");
             return f.data / "Taxes";
         }, "Directory not empty"},
        {"a file", [](DataFolder& f) { return f.mine / "Report.docx"; }, "Not a directory"},
        {"a link to an empty folder", [](DataFolder& f) {
             fs::create_directories(f.outside / "empty");
             fs::create_directory_symlink(f.outside / "empty", f.data / "link");
             return f.data / "link";
         }, "Not a directory"},
        {"an empty folder below a linked folder", [](DataFolder& f) {
             fs::create_directories(f.outside / "Taxes" / "empty");
             fs::create_directory_symlink(f.outside / "Taxes", f.data / "Valuations" / "4");
             return f.data / "Valuations" / "4" / "empty";
         }, "a folder on its path is a symbolic link, which is not followed"},
        {"the data folder itself, emptied", [](DataFolder& f) {
             fs::remove_all(f.data);
             fs::create_directories(f.data);
             return f.data;
         }, "not inside "},
        {"a folder beside the data folder", [](DataFolder& f) {
             fs::create_directories(f.outside / "empty");
             return f.data / ".." / "Documents" / "empty";
         }, "not inside "},
        {"a folder that is not there", [](DataFolder& f) { return f.data / "Gone"; }, "No such file or directory"},
    };
    for (const auto& c : cases) {
        DataFolder f;
        const fs::path p = c.scene(f);
        auto r = ops::remove_empty_folder(f.data, p);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << c.name;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().rfind("remove " + p.string() + ": " + c.refusal, 0), 0u) << c.name << ": " << r.error();
        EXPECT_TRUE(fs::exists(fs::symlink_status(p)) || c.refusal == "No such file or directory") << c.name;
        EXPECT_EQ(read_file(f.outside / "Report.docx"), "user's own") << c.name;
    }
    // What a refused link led to is untouched.
    DataFolder f;
    fs::create_directories(f.outside / "empty");
    fs::create_directory_symlink(f.outside / "empty", f.data / "link");
    EXPECT_FALSE(ops::remove_empty_folder(f.data, f.data / "link").ok());
    EXPECT_TRUE(fs::is_directory(f.outside / "empty"));
}
