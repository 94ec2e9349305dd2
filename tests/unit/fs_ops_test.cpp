/*
 * Runs the file operations against real temporary folders and checks both their results and their
 * exact error texts, which have the form "operation path: reason". The tests build a small tree,
 * call one operation with an option on and off, and then look at the disk through the standard
 * library or system calls, so that an operation is not judged by its own report alone. Links get
 * special attention, as does the difference between a path that is absent and one that could not
 * be examined.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "fs/fs_ops.hpp"
#include "test_dirs.hpp"

namespace fs = std::filesystem;
namespace ops = tez::fsops;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends and its
// content is there for the next call. An existing file is truncated.
void touch(const fs::path& p, const std::string& text = "x") {
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(FsOps, MkdirHonoursTheRecursiveOption) {
    tez::test::TempDir d;
    const auto deep = d.path() / "Valuations" / "1234" / "Editing";
    // Without the option only the last folder may be created. Its parents do not exist yet, so the
    // call fails.
    auto r = ops::mkdir(deep, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "mkdir " + deep.string() + ": No such file or directory");
    ASSERT_TRUE(ops::mkdir(deep, true).ok());
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(ops::mkdir(deep, true).ok()) << "an existing folder is fine when recursive";
    EXPECT_FALSE(ops::mkdir(deep, false).ok()) << "but not without it";
    touch(d.path() / "file");
    EXPECT_FALSE(ops::mkdir(d.path() / "file", true).ok()) << "a file in the way is a failure";
}

TEST(FsOps, RemoveNeedsRecursiveForAFolderWithContent) {
    tez::test::TempDir d;
    const auto rec = d.path() / "Valuations" / "1234";
    fs::create_directories(rec / "Editing");
    touch(rec / "Editing" / "report.docx");

    auto r = ops::remove(rec / "Editing", false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "remove " + (rec / "Editing").string() + ": Directory not empty");
    // A refused removal must not have deleted part of the content first.
    EXPECT_TRUE(fs::exists(rec / "Editing" / "report.docx"));

    ASSERT_TRUE(ops::remove(rec / "Editing" / "report.docx", false).ok());
    ASSERT_TRUE(ops::remove(rec / "Editing", false).ok()) << "an empty folder goes without the option";
    fs::create_directories(rec / "Attachments" / "photos");
    touch(rec / "Attachments" / "photos" / "a.jpg");
    ASSERT_TRUE(ops::remove(rec, true).ok());
    EXPECT_FALSE(fs::exists(rec));
    EXPECT_FALSE(ops::remove(rec, true).ok()) << "a missing path is reported, also when recursive";
}

TEST(FsOps, RecursiveRemoveOfALinkLeavesItsTarget) {
    tez::test::TempDir d;
    fs::create_directories(d.path() / "outside");
    touch(d.path() / "outside" / "keep.txt");
    fs::create_directory_symlink(d.path() / "outside", d.path() / "link");
    ASSERT_TRUE(ops::remove(d.path() / "link", true).ok());
    // symlink_status looks at the link itself. A plain exists would follow it to its target and
    // could not tell whether the link is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.path() / "link")));
    EXPECT_TRUE(fs::exists(d.path() / "outside" / "keep.txt"));
}

TEST(FsOps, ReadDirListsEveryEntryWithItsKind) {
    tez::test::TempDir d;
    touch(d.path() / "report.docx");
    touch(d.path() / "~$port.docx");
    touch(d.path() / ".~lock.report.docx#");
    fs::create_directories(d.path() / "Editing");
    fs::create_directory_symlink(d.path() / "Editing", d.path() / "alias");
    auto r = ops::read_dir(d.path());
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::tuple<std::string, bool, bool, bool>> got;
    // Folder entries come in no fixed order, so they are sorted before comparing. Sorting is by
    // byte value, which puts ".~lock" first, "Editing" before "alias", and "~$port.docx" last.
    for (const auto& e : *r) got.emplace_back(e.name, e.is_directory, e.is_file, e.is_symlink);
    std::sort(got.begin(), got.end());
    // The link "alias" is both a directory and a symlink: the directory and file flags describe
    // the target, the symlink flag the entry. Lock files and hidden names are listed like the
    // rest.
    const std::vector<std::tuple<std::string, bool, bool, bool>> want{
        {".~lock.report.docx#", false, true, false}, {"Editing", true, false, false}, {"alias", true, false, true},
        {"report.docx", false, true, false},         {"~$port.docx", false, true, false}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(ops::to_json((*r)[0]).at("name"), (*r)[0].name);
    EXPECT_FALSE(ops::read_dir(d.path() / "report.docx").ok());
    EXPECT_FALSE(ops::read_dir(d.path() / "missing").ok());
}

TEST(FsOps, ExistsAndStat) {
    tez::test::TempDir d;
    touch(d.path() / ".~lock.a.docx#", "12345");
    fs::create_symlink(d.path() / "gone", d.path() / "dangling");
    fs::create_symlink(d.path() / ".~lock.a.docx#", d.path() / "link");
    struct Case { const char* name; bool want; };
    // Existence follows links, so "dangling" is absent while "link" is present. A path below a
    // plain file is also a clean "no": nothing can exist there, so it is not an error.
    for (const auto& c : {Case{".~lock.a.docx#", true}, Case{"missing", false}, Case{"dangling", false},
                          Case{"link", true}, Case{".~lock.a.docx#/below", false}}) {
        auto r = ops::exists(d.path() / c.name);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.name;
    }
    // The second argument chooses whether a link is followed. With true the result describes the
    // five-byte file behind it, with false the link itself, which is then not a file.
    auto s = ops::stat(d.path() / "link", true);
    auto l = ops::stat(d.path() / "link", false);
    ASSERT_TRUE(s.ok() && l.ok());
    EXPECT_TRUE(s->is_file);
    EXPECT_EQ(s->size, 5u);
    EXPECT_TRUE(l->is_symlink);
    EXPECT_FALSE(l->is_file);
    const auto j = ops::to_json(*s);
    EXPECT_EQ(j.at("size"), 5);
    EXPECT_TRUE(j.at("mtime").is_number());
    EXPECT_TRUE(j.at("birthtime").is_null());
    auto missing = ops::stat(d.path() / "missing", true);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "stat " + (d.path() / "missing").string() + ": No such file or directory");
}

TEST(FsOps, StatGivesTheModificationTimeInNanosecondsAsText) {
    tez::test::TempDir d;
    const auto f = d.path() / "report.docx";
    touch(f);
    // Nanoseconds that need their leading zeros, and more digits than a double holds exactly.
    const timespec t[2] = {{1'700'000'000, 7}, {1'700'000'000, 7}};
    // The array holds the access time and then the modification time; both are set to the same
    // value.
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
    auto s = ops::stat(f, true);
    ASSERT_TRUE(s.ok()) << s.error();
    const auto j = ops::to_json(*s);
    // The nanoseconds are padded to nine digits: 1700000000 followed by 000000007. Without the
    // padding the text would end in a single 7 and be eight digits short. The numeric mtime is in
    // milliseconds, where the 7 ns disappear.
    EXPECT_EQ(j.at("mtimeNs"), "1700000000000000007");
    EXPECT_EQ(j.at("mtime"), 1'700'000'000'000);
}

// A test that cannot be made is an error naming the path, never "not there".
TEST(FsOps, ExistsAndStatFailWhenTheTestFails) {
    tez::test::TempDir d;
    // A link that points at itself can never be resolved, so following it ends in an error and not
    // in "missing".
    fs::create_symlink(d.path() / "loop", d.path() / "loop");
    struct Case {
        fs::path path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {d.path() / "loop", "Too many levels of symbolic links"},
        {d.path() / std::string(300, 'a'), "File name too long"},
    };
    for (const auto& c : cases) {
        auto e = ops::exists(c.path);
        ASSERT_FALSE(e.ok()) << c.reason;
        EXPECT_EQ(e.error(), "exists " + c.path.string() + ": " + c.reason);
        auto s = ops::stat(c.path, true);
        ASSERT_FALSE(s.ok()) << c.reason;
        EXPECT_EQ(s.error(), "stat " + c.path.string() + ": " + c.reason);
    }
}

// A folder the caller may not search: root passes every permission test, so
// the probe runs as nobody in a child process there.
TEST(FsOps, ExistsAndStatFailWhenTheFolderIsRefused) {
    tez::test::TempDir d;
    const auto locked = d.path() / "locked";
    fs::create_directories(locked);
    touch(locked / "report.docx");
    const auto target = locked / "report.docx";
    const bool root = ::geteuid() == 0;
    // An ordinary user takes away its own access to the inner folder. Root would not be stopped by
    // that, so there the outer folder is closed to everyone but its owner and the child gives up
    // root.
    if (!root) fs::permissions(locked, fs::perms::none);
    else fs::permissions(d.path(), fs::perms::owner_all);  // nobody cannot enter the temporary folder
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on each path. A normal return would carry on with the test
    // run in a second process and run destructors, such as that of the temporary folder, that
    // belong to the parent.
    if (pid == 0) {
        // The group has to change first: once the user ID is given up, the process no longer has
        // the right to change its group. Exit code 3 keeps this setup failure apart from a wrong
        // result, which is 1.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto e = ops::exists(target);
        auto s = ops::stat(target, true);
        const bool ok = !e.ok() && e.error() == "exists " + target.string() + ": Permission denied" && !s.ok() &&
                        s.error() == "stat " + target.string() + ": Permission denied";
        // Test assertions made in the child would not reach the parent, so the details go to
        // stderr and the verdict travels in the exit code.
        if (!ok) fmt::print(stderr, "exists: {}\nstat: {}\n", e.ok() ? "ok" : e.error(), s.ok() ? "ok" : s.error());
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Access is given back before the checks on the child's result, so that a failure there does
    // not leave a folder that cannot be cleaned up.
    if (!root) fs::permissions(locked, fs::perms::owner_all);
    // The exit code means something only if the child ended by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become nobody";
}

TEST(FsOps, WriteAndReadFiles) {
    tez::test::TempDir d;
    const auto f = d.path() / "_missing.txt";
    // The zero byte and 0xff show that content is handled as raw bytes: string handling would stop
    // after the 'a'.
    const ops::Bytes text{'a', 0, 'b', 0xff};
    ASSERT_TRUE(ops::write_file(f, text, {}).ok());
    auto r = ops::read_file(f);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, text);

    ops::WriteOptions append;
    append.append = true;
    ASSERT_TRUE(ops::write_file(f, {'c'}, append).ok());
    // Four bytes from before plus the appended one; a truncating write would leave 1.
    EXPECT_EQ(ops::read_file(f)->size(), 5u);

    ops::WriteOptions fresh;
    fresh.create_new = true;
    EXPECT_FALSE(ops::write_file(f, {'z'}, fresh).ok()) << "createNew on an existing file";
    ops::WriteOptions no_create;
    no_create.create = false;
    EXPECT_FALSE(ops::write_file(d.path() / "new", {'z'}, no_create).ok());
    EXPECT_FALSE(ops::read_file(d.path()).ok()) << "a folder is no file";
    ASSERT_TRUE(ops::write_file(f, {}, {}).ok());
    EXPECT_TRUE(ops::read_file(f)->empty()) << "a plain write truncates";

    fs::create_directories(d.path() / "sub");
    ASSERT_TRUE(ops::write_file(d.path() / "sub" / "x", {'1', '2', '3'}, {}).ok());
    // The size of a folder is the sum over its tree: the emptied file gives 0 and sub/x gives 3.
    // The folders add nothing, and the refused write left no file "new" behind.
    EXPECT_EQ(*ops::size(d.path()), 3u);
}

TEST(FsOps, NewFilesNeverGetProgramBits) {
    tez::test::TempDir d;
    // A page-given mode keeps its read and write bits; set-ID, sticky and execute bits never reach the file.
    for (std::uint32_t mode : {04777u, 02755u, 01777u, 0755u, 0700u, 0600u}) {
        // Each mode gets a file of its own, because a creation mode has no effect on a file that
        // already exists.
        const auto f = d.path() / fmt::format("m{:o}", mode);
        ops::WriteOptions o;
        o.mode = mode;
        ASSERT_TRUE(ops::write_file(f, {'#', '!'}, o).ok());
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        // The mask 07111 covers set-user-ID, set-group-ID, sticky and the three execute bits. For
        // 04777 that leaves at most 0666.
        EXPECT_EQ(st.st_mode & 07111, 0u) << fmt::format("{:o} gave {:o}", mode, st.st_mode & 07777);
        // Only the owner's read and write bits are required, since the process umask may clear
        // those of group and others.
        EXPECT_EQ(st.st_mode & 0600, 0600u) << fmt::format("{:o}", mode);
    }
}
