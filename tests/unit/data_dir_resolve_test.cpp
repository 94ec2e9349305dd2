/*
 * Checks how a path given as text becomes a real location, and that nothing outside the data
 * folder is handed out. ResolveTest builds a small tree with the data folder Docs, a sibling Docs2
 * and a folder outside; most tests put Docs in force first, since without that each request is
 * refused. Resolving yields a canonical path, while opening yields a descriptor, and the last test
 * holds the latter to its promise while another thread keeps swapping links. The tests for display
 * and system error text need no folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "data_dir/resolve.hpp"
#include "data_dir_fixture.hpp"

namespace fs = std::filesystem;
using tez::test::DataDirTest;

TEST(DisplayPath, ExtendedLengthRuleOnText) {
    struct Case { const char* in; const char* want; };
    for (auto c : {Case{R"(\\?\C:\Users\x\Documents)", R"(C:\Users\x\Documents)"},
                   Case{R"(\\?\UNC\srv\share\x)", R"(\\?\UNC\srv\share\x)"}, Case{R"(\\?\)", ""},
                   Case{R"(C:\x)", R"(C:\x)"}, Case{R"(\\?\unc\srv\x)", R"(unc\srv\x)"},
                   Case{"/home/me/TEZ Helper", "/home/me/TEZ Helper"}}) {
        EXPECT_EQ(tez::display_path_text(c.in), c.want) << c.in;
    }
    EXPECT_EQ(tez::display_path(fs::path("/srv/data/TEZ Helper")), "/srv/data/TEZ Helper");
    // The invalid byte is shown as U+FFFD, which is EF BF BD in UTF-8. The literals are split
    // because a hex escape would otherwise take in the c that follows.
    EXPECT_EQ(tez::path_text(fs::path("/a/b\xff" "c")), "/a/b\xEF\xBF\xBD" "c");
}

TEST(OsErrorText, SystemMessageAndNumber) {
    EXPECT_EQ(tez::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(tez::os_error_text(std::make_error_code(std::errc::not_a_directory)), "Not a directory (os error 20)");
}

class ResolveTest : public DataDirTest {
protected:
    ResolveTest() : data(root / "Docs") {
        fs::create_directories(data / "sub");
        // Docs2 begins with the same letters as Docs, so comparing plain text instead of whole
        // components would let it through.
        fs::create_directories(root / "Docs2");
        fs::create_directories(root / "outside");
        write(root / "outside" / "secret.txt", "s");
        write(data / "sub" / "a.docx", "a");
    }
    tez::Result<fs::path> resolve(const std::string& text) { return tez::resolve_in_data_dir(app, text); }
    fs::path data;
};

TEST_F(ResolveTest, NothingResolvesBeforeAFolderIsInForce) {
    // The missing folder is reported before the text is looked at: even the empty text gives this
    // error and not "empty path".
    for (const char* t : {"", "/", "relative", "/tmp"}) {
        auto r = resolve(t);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "data directory not configured");
    }
}

TEST_F(ResolveTest, AcceptsPathsThatCanonicaliseInsideTheFolder) {
    put_in_force(data);
    struct Case { std::string text; fs::path want; };
    // Dots, doubled slashes and trailing slashes vanish in the result. Docs//sub/.. comes back to
    // Docs, and the folder itself counts as inside.
    const std::vector<Case> cases = {
        {data.string(), data},
        {data.string() + "/", data},
        {data.string() + "//sub/..", data},
        {data.string() + "/.", data},
        {root.string() + "/./Docs", data},
        {(data / "sub/a.docx").string(), data / "sub/a.docx"},
        // Only the last component may be missing; its spelling is kept.
        {(data / "sub/New Report.DOCX").string(), data / "sub/New Report.DOCX"},
        {data.string() + "/sub//Neu ölbild.xlsx", data / "sub/Neu ölbild.xlsx"},
        {data.string() + "/sub/later/", data / "sub/later"},
    };
    for (const auto& c : cases) {
        auto r = resolve(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST_F(ResolveTest, RefusesWithTheResolutionTexts) {
    put_in_force(data);
    // Links inside the folder that lead out: the text begins with the data folder, but the target
    // does not.
    fs::create_symlink(root / "outside", data / "out-link");
    fs::create_symlink(root / "outside" / "secret.txt", data / "file-link");
    const std::string d = data.string();
    struct Case { std::string text; std::string want; };
    // Refusals quote the text as it was given, not the resolved target. The exception is a missing
    // parent, where the parent is named: for missing/deeper.docx that is missing. A missing last
    // component is judged by its parent, so out-link/new.txt is refused although no such file
    // exists.
    const std::vector<Case> cases = {
        {"", "empty path"},
        {d + "/missing/deeper.docx",
         "canonicalize parent " + d + "/missing: No such file or directory (os error 2)"},
        {d + "/../outside/secret.txt", "path not inside data directory: " + d + "/../outside/secret.txt"},
        {d + "/../outside/new.txt", "path not inside data directory: " + d + "/../outside/new.txt"},
        {root.string() + "/Docs2/x", "path not inside data directory: " + root.string() + "/Docs2/x"},
        {root.string() + "/Docs2", "path not inside data directory: " + root.string() + "/Docs2"},
        {d + "/out-link/secret.txt", "path not inside data directory: " + d + "/out-link/secret.txt"},
        {d + "/out-link/new.txt", "path not inside data directory: " + d + "/out-link/new.txt"},
        {d + "/file-link", "path not inside data directory: " + d + "/file-link"},
        {"/", "path not inside data directory: /"},
        {d + "/missing/..", "no filename for " + d + "/missing/.."},
        {"zz-no-such-name", "no parent for zz-no-such-name"},
        // Cut at the NUL this would be the existing a.docx; it is refused whole.
        {d + std::string("/sub/a.docx\0/../../outside", 26),
         "canonicalize " + d + std::string("/sub/a.docx\0/../../outside", 26) + ": path contains a NUL character"},
    };
    for (const auto& c : cases) {
        auto r = resolve(c.text);
        ASSERT_FALSE(r.ok()) << c.text << " resolved to " << *r;
        EXPECT_EQ(r.error(), c.want);
    }
}

TEST_F(ResolveTest, LinksInsideTheFolderResolveToTheirTargets) {
    put_in_force(data);
    fs::create_symlink(data / "sub", data / "alias");
    auto r = resolve((data / "alias" / "a.docx").string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, data / "sub" / "a.docx");
    // The data folder reached through a link from outside is the folder itself.
    fs::create_symlink(data, root / "docs-link");
    // The text itself does not begin with the data folder's path; only the canonical form shows
    // that it is inside.
    r = resolve((root / "docs-link" / "sub").string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, data / "sub");
}

TEST_F(ResolveTest, RelativeTextsResolveAgainstTheCurrentFolder) {
    put_in_force(data);
    // The current folder belongs to the whole process. It is put back before the first ASSERT,
    // because a failing one leaves the test at once.
    const fs::path before = fs::current_path();
    fs::current_path(data / "sub");
    auto inside = resolve("a.docx");
    auto fresh = resolve("./new.docx");
    // From Docs/sub two steps up give root, so this names the file in outside.
    auto out = resolve("../../outside/secret.txt");
    fs::current_path(before);
    ASSERT_TRUE(inside.ok()) << inside.error();
    EXPECT_EQ(*inside, data / "sub/a.docx");
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ(*fresh, data / "sub/new.docx");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "path not inside data directory: ../../outside/secret.txt");
}

TEST_F(ResolveTest, WalkUpToTheNearestExistingAncestor) {
    auto r = tez::canonicalize_via_ancestor(data);
    ASSERT_TRUE(r.ok()) << r.error();
    // The first part is the canonical folder that exists, the second is what remains below it; for
    // a path that exists in full nothing remains.
    EXPECT_EQ(r->first, data);
    EXPECT_TRUE(r->second.empty());

    // Walking up drops c, b and Docs and then meets "..", which cannot be kept as a name to
    // create, so the whole path is refused.
    r = tez::canonicalize_via_ancestor(root / "docs-link-missing/../Docs/b/c");
    ASSERT_FALSE(r.ok());  // "docs-link-missing/.." does not exist and ends in ".."
    EXPECT_EQ(r.error(), "invalid path component in '" + root.string() + "/docs-link-missing/../Docs/b/c'");

    r = tez::canonicalize_via_ancestor(data / "b/c");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->first, data);
    // With Docs present and b missing, the split is Docs and b/c.
    EXPECT_EQ(r->second, fs::path("b/c"));

    // A relative path whose first component is missing has no ancestor; the current folder is not
    // taken in its place.
    r = tez::canonicalize_via_ancestor("zz-missing-a/b");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no existing ancestor of 'zz-missing-a/b'");

    // The length 8 keeps the NUL and the b after it, which a plain C string would cut off.
    r = tez::canonicalize_via_ancestor(std::string("/tmp/a\0b", 8));
    ASSERT_FALSE(r.ok());
    // A search pinned to position 0 tests for a prefix, so the rest of the message is left open.
    EXPECT_EQ(r.error().rfind("invalid path component in '/tmp/a", 0), 0u) << r.error();
}

// What a file opened through open_in_data_dir holds.
std::string content_of(const tez::Fd& f) {
    std::string out(64, '\0');
    // Reads at most 64 bytes from offset 0 without moving the descriptor's position; a failed read
    // gives an empty string.
    const ssize_t n = ::pread(f.get(), out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

TEST_F(ResolveTest, OpenInDataDirJudgesTheOpenedFile) {
    put_in_force(data);
    fs::create_symlink(root / "outside" / "secret.txt", data / "sub" / "to-secret.docx");
    fs::create_symlink(data / "sub" / "a.docx", data / "sub" / "to-a.docx");
    fs::create_symlink(root / "outside", data / "out-link");
    auto a = tez::open_in_data_dir(app, (data / "sub" / "a.docx").string());
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(content_of(*a), "a");
    // A link as the last component is never followed, wherever it leads.
    for (const char* name : {"to-secret.docx", "to-a.docx"}) {
        const std::string p = (data / "sub" / name).string();
        // to-a.docx leads to a file inside the folder and is refused all the same, with the
        // system's error for a link met at open.
        EXPECT_EQ(tez::open_in_data_dir(app, p).error(), "open " + p + ": Too many levels of symbolic links (os error 40)");
    }
    // A folder link that leads out is judged by where the file really is.
    const std::string via = (data / "out-link" / "secret.txt").string();
    EXPECT_EQ(tez::open_in_data_dir(app, via).error(), "path not inside data directory: " + via);
    EXPECT_EQ(tez::open_in_data_dir(app, (root / "outside" / "secret.txt").string()).error(),
              "path not inside data directory: " + (root / "outside" / "secret.txt").string());
    const std::string nul = (data / "sub" / "a.docx").string() + std::string("\0x", 2);
    EXPECT_FALSE(tez::open_in_data_dir(app, nul).ok());
}

TEST_F(ResolveTest, OpenInDataDirNeverHandsOverAFileOutsideWhileLinksFlip) {
    put_in_force(data);
    fs::create_directories(data / "in");
    write(data / "in" / "doc.docx", "inside");
    // Same name as the file inside but other content, so the bytes read tell which of the two was
    // opened.
    write(root / "outside" / "doc.docx", "secret");
    fs::create_symlink(data / "in", data / "swap-in");
    fs::create_symlink(root / "outside", data / "swap-out");
    fs::create_symlink(data / "in", data / "folder");
    write(data / "plain-doc", "inside");
    fs::create_symlink(root / "outside" / "doc.docx", data / "link-doc");
    // Both paths exist before the threads start, so the first opens already have something to
    // find.
    fs::copy(data / "plain-doc", data / "doc.docx");

    // One thread swaps the folder link (in / out) and the file (a plain file / a link out) by renames.
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (int i = 0; !stop; ++i) {
            // Even rounds point folder at in and make doc.docx a plain file; odd rounds point
            // folder at outside and make doc.docx a link to the file there.
            const bool out = i % 2 == 1;
            // Copies the link itself and not its target. The new link is made under a temporary
            // name, as an existing one cannot be overwritten by this call.
            fs::copy_symlink(data / (out ? "swap-out" : "swap-in"), data / "folder.tmp");
            // A rename replaces the old link in one step, so the name is there at each moment,
            // with either the old or the new target.
            fs::rename(data / "folder.tmp", data / "folder");
            if (out)
                fs::copy_symlink(data / "link-doc", data / "doc.tmp");
            else
                fs::copy_file(data / "plain-doc", data / "doc.tmp", fs::copy_options::overwrite_existing);
            fs::rename(data / "doc.tmp", data / "doc.docx");
        }
    });
    int opened = 0;
    for (int i = 0; i < 4000; ++i) {
        for (const fs::path& p : {data / "folder" / "doc.docx", data / "doc.docx"}) {
            auto f = tez::open_in_data_dir(app, p.string());
            // A refusal is a proper outcome while the link points out; only files that did open
            // are judged.
            if (!f) continue;
            ++opened;
            // Reads through the descriptor, because looking the path up again could meet another
            // file by now.
            ASSERT_EQ(content_of(*f), "inside") << p;
        }
    }
    stop = true;
    flipper.join();
    // Without one successful open the loop above would have proved nothing.
    EXPECT_GT(opened, 0);
}
