/*
 * Follows a folder from proposal to setting and back: which places are protected, how set_data_dir
 * creates, records and applies a folder, how the stored record is written and read, and how
 * restore_data_dir takes it up at the next start. The fixtures share the private home of
 * DataDirTest, and tests that need another home replace HOME for their own scope. After a refusal
 * the tests look at the folder in force, the allowed list and the disk, since a failed setting
 * must leave none of them changed. Restoring differs from setting in one point: it does not create
 * a folder that is missing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "data_dir/persist.hpp"
#include "data_dir/resolve.hpp"
#include "data_dir/validate.hpp"
#include "data_dir_fixture.hpp"
#include "log_capture.hpp"

namespace fs = std::filesystem;
using tez::test::DataDirTest;

class ProtectedFolderTest : public DataDirTest {
protected:
    struct Case { std::string candidate; std::string want; };  // want empty: accepted
    // Runs check_protected_folder over a table. The candidates need not exist, as the verdict
    // rests on the path and the environment.
    void expect_verdicts(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            auto st = tez::check_protected_folder(app, c.candidate);
            if (c.want.empty()) {
                // The text after << is built only when the check fails, so error() is not asked of
                // a successful status.
                EXPECT_TRUE(st.ok()) << c.candidate << ": " << st.error();
            } else {
                // ASSERT returns from this helper alone, so a wrongly accepted candidate ends the
                // table but not the calling test.
                ASSERT_FALSE(st.ok()) << c.candidate;
                EXPECT_EQ(st.error(), c.want);
            }
        }
    }
};

TEST_F(ProtectedFolderTest, RefusalsAndAcceptancesAsATable) {
    const std::string h = home.string();
    const std::string l = local_data.string();
    auto root_msg = [](const std::string& p) { return "'" + p + "' is a filesystem root; choose a folder inside your user directory."; };
    auto home_msg = [](const std::string& p) { return "'" + p + "' is your home directory; choose a subfolder."; };
    auto hidden_msg = [](const std::string& p) { return "'" + p + "' is a hidden configuration directory."; };
    auto internal_msg = [](const std::string& p) { return "'" + p + "' is the helper's internal config directory."; };
    auto system_msg = [](const std::string& p) { return "'" + p + "' is a system folder."; };
    auto holds_home_msg = [](const std::string& p) {
        return "'" + p + "' contains your home directory; choose a folder inside it.";
    };
    // Names are compared as whole components: /usr/share/x is refused and /usrlocal/x is not, and
    // home2 beside home does not count as holding home. System names match in any case, as
    // /USR/local shows. A leading dot counts only directly below home, so .config is refused while
    // Documents/.work is accepted. Messages quote the candidate as given, with its trailing slash.
    const std::vector<Case> cases = {
        {"/", root_msg("/")},
        {h, home_msg(h)},
        {h + "/", home_msg(h + "/")},
        {h + "/.config", hidden_msg(h + "/.config")},
        {h + "/.config/x/y", hidden_msg(h + "/.config/x/y")},
        {h + "/.local/share", hidden_msg(h + "/.local/share")},
        // Inside a hidden folder of home, yet named for what it is.
        {l, internal_msg(l)},
        {l + "/logs", internal_msg(l + "/logs")},
        {"/usr", system_msg("/usr")},
        {"/usr/share/x", system_msg("/usr/share/x")},
        {"/USR/local", system_msg("/USR/local")},
        {"/etc/tez", system_msg("/etc/tez")},
        {"/var/lib/x", system_msg("/var/lib/x")},
        {"/lib64", system_msg("/lib64")},
        {"/libx32/a", system_msg("/libx32/a")},
        {"/proc/1", system_msg("/proc/1")},
        {"/boot/efi", system_msg("/boot/efi")},
        {"/srv", system_msg("/srv")},
        {h + "/Documents", ""},
        {h + "/Documents/.work", ""},
        {h + "/usr", ""},
        {h + "/etc/x", ""},
        {h + "/a..b", ""},
        // Every folder that holds home would widen the page's reach to all of it.
        {root.string(), holds_home_msg(root.string())},
        {root.string() + "/", holds_home_msg(root.string() + "/")},
        {root.parent_path().string(), holds_home_msg(root.parent_path().string())},
        {root.string() + "/.data", ""},
        {root.string() + "/home2", ""},
        {"/tmp/x", ""},
        {"/home/someone/x", ""},
        {"/media/usb/TEZ Helper", ""},
        {"/mnt/share", ""},
        {"/opt/x", ""},
        {"/root/x", ""},
        {"/usrlocal/x", ""},
    };
    expect_verdicts(cases);
}

TEST_F(ProtectedFolderTest, HomeReachedThroughALinkIsStillHome) {
    // The real folder is what a canonical candidate names, while HOME holds the link; the two
    // match only if home is resolved too.
    const fs::path real_home = root / "real-home";
    fs::create_directories(real_home / ".ssh");
    fs::create_symlink(real_home, root / "home-link");
    tez::test::ScopedEnv h("HOME", (root / "home-link").string());
    EXPECT_EQ(tez::check_protected_folder(app, real_home).error(),
              "'" + real_home.string() + "' is your home directory; choose a subfolder.");
    // Being hidden is judged relative to home, so this too depends on seeing through the link.
    EXPECT_FALSE(tez::check_protected_folder(app, real_home / ".ssh").ok());
    EXPECT_EQ(tez::check_protected_folder(app, root).error(),
              "'" + root.string() + "' contains your home directory; choose a folder inside it.");
    EXPECT_TRUE(tez::check_protected_folder(app, real_home / "Documents").ok());
}

TEST_F(ProtectedFolderTest, UsersOwnFoldersBelowSystemFolders) {
    // Image-based systems keep home in /var/home; udisks2 mounts a user's drives in /run/media/{user}.
    tez::test::ScopedEnv h("HOME", "/var/home/me");
    // The drive folder below /run/media carries the name of the account running the test, which
    // HOME does not tell.
    const std::string u = g_get_user_name();
    auto system_msg = [](const std::string& p) { return "'" + p + "' is a system folder."; };
    auto other_drive_msg = [](const std::string& p) {
        return "'" + p + "' is on another user's drive; choose a folder on a drive of your own.";
    };
    // The user's own home lifts the /var rule only for itself and what is below it:
    // /var/home/me/usr passes, /var/home/meme/x does not, although its text begins the same. Below
    // /run/media a folder needs the user's name and at least one more component: the drive USB is
    // accepted, the folder holding the drives is not. Another name, even one that merely adds an
    // x, gets the message about another user's drive.
    const std::vector<Case> cases = {
        {"/var/home/me/Documents/TEZ Helper", ""},
        {"/var/home/me/usr", ""},
        {"/var/home/me", "'/var/home/me' is your home directory; choose a subfolder."},
        {"/var/home/me/.config/x", "'/var/home/me/.config/x' is a hidden configuration directory."},
        {"/var/home", "'/var/home' contains your home directory; choose a folder inside it."},
        {"/var/home/other/x", system_msg("/var/home/other/x")},
        {"/var/home/meme/x", system_msg("/var/home/meme/x")},
        {"/var/lib/x", system_msg("/var/lib/x")},
        {"/run/media/" + u + "/USB", ""},
        {"/run/media/" + u + "/USB/TEZ Helper", ""},
        {"/run/media/" + u, system_msg("/run/media/" + u)},
        {"/run/media", system_msg("/run/media")},
        {"/run/media/" + u + "x/USB", other_drive_msg("/run/media/" + u + "x/USB")},
        {"/run/media/not-" + u + "/USB", other_drive_msg("/run/media/not-" + u + "/USB")},
        {"/run/media/bob/USB", other_drive_msg("/run/media/bob/USB")},
        {"/run/media/bob", other_drive_msg("/run/media/bob")},
        {"/run/user/0/x", system_msg("/run/user/0/x")},
        {"/media/" + u + "/USB/TEZ Helper", ""},
    };
    expect_verdicts(cases);
}

TEST_F(ProtectedFolderTest, AHomeAtTheRootOrASystemFolderMakesNoSystemFolderTheUsers) {
    // HOME=/ (a service's account, a container) puts every folder inside home.
    auto system_msg = [](const std::string& p) { return "'" + p + "' is a system folder."; };
    // Three homes that would swallow system folders: the root, a system folder itself, and one in
    // other letter case with a trailing slash.
    for (const std::string home_dir : {"/", "/var", "/USR/"}) {
        tez::test::ScopedEnv h("HOME", home_dir);
        SCOPED_TRACE("HOME=" + home_dir);
        // The same verdicts must hold for each of these homes. With HOME=/var, /var/tmp lies below
        // home and is a system folder all the same, unlike folders below /var/home/me when that is
        // home.
        expect_verdicts({
            {"/usr", system_msg("/usr")},
            {"/etc/tez", system_msg("/etc/tez")},
            {"/var/lib/x", system_msg("/var/lib/x")},
            {"/var/tmp", system_msg("/var/tmp")},
            {"/proc/1", system_msg("/proc/1")},
            {"/opt/x", ""},
            {"/srv2/data", ""},
        });
    }
    tez::test::ScopedEnv h("HOME", "/");
    // Here "/" is both root and home, and the root message comes first. The hidden rule still
    // applies directly below home, and an ordinary folder there is accepted.
    expect_verdicts({
        {"/", "'/' is a filesystem root; choose a folder inside your user directory."},
        {"/.config/x", "'/.config/x' is a hidden configuration directory."},
        {"/Documents/TEZ Helper", ""},
    });
}

TEST_F(ProtectedFolderTest, UnknownHomeSkipsTheHomeTests) {
    // Removes the variable instead of setting it to an empty text.
    tez::test::ScopedEnv h("HOME", std::nullopt);
    // The same two folders are refused as home and as hidden while HOME names it.
    EXPECT_TRUE(tez::check_protected_folder(app, home).ok());
    EXPECT_TRUE(tez::check_protected_folder(app, home / ".config").ok());
    // The local data folder still comes from XDG_DATA_HOME.
    EXPECT_FALSE(tez::check_protected_folder(app, local_data).ok());
}

class SetDataDirTest : public DataDirTest {
protected:
    // With exact true the path itself becomes the data folder; with false the product subfolder is
    // added unless the path already ends in it.
    tez::Result<fs::path> set(const std::string& p, bool exact) { return tez::set_data_dir(app, p, exact); }
};

TEST_F(SetDataDirTest, CreatesTheFolderAndAppliesItCanonically) {
    tez::test::LogCapture cap;
    auto r = set(root.string() + "/a//b/./c/", true);
    // Doubled slashes, "." and the trailing slash are gone from the reply, and the three missing
    // levels are made.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, root / "a/b/c");
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
    EXPECT_EQ(in_force(), root / "a/b/c");
    // State, scope and file must all hold the same canonical path, or later checks against the
    // folder would not agree with what was allowed.
    EXPECT_EQ(allowed, std::vector<fs::path>{root / "a/b/c"});
    EXPECT_EQ(read(config_file()), R"({"path":")" + (root / "a/b/c").string() + R"("})");
    EXPECT_EQ(cap.messages("helper::data_dir"),
              std::vector<std::string>{"Data dir configured: " + (root / "a/b/c").string()});
}

TEST_F(SetDataDirTest, ProductSubfolderForAPickedFolder) {
    struct Case { std::string picked; fs::path want; };
    // The last component has to equal the product name exactly. Lower case or a trailing space
    // makes it another folder, so Data3/tez helper gets a further TEZ Helper inside it.
    for (const auto& c : {Case{"Data", root / "Data/TEZ Helper"}, Case{"Data2/TEZ Helper", root / "Data2/TEZ Helper"},
                          Case{"Data3/tez helper", root / "Data3/tez helper/TEZ Helper"},
                          Case{"Data4/TEZ Helper ", root / "Data4/TEZ Helper /TEZ Helper"}}) {
        auto r = set((root / c.picked).string(), false);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.want);
        EXPECT_TRUE(fs::is_directory(c.want));
    }
    auto exact = set((root / "Exact").string(), true);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(*exact, root / "Exact");
}

TEST_F(SetDataDirTest, RefusalsLeaveNothingBehind) {
    // Put in force without being created, as a marker that shows whether a refusal replaced the
    // setting.
    put_in_force(root / "before");
    // Links to protected places, to show that the check looks at the target and not at the name
    // given.
    fs::create_symlink("/usr", root / "usr-link");
    fs::create_symlink(home, root / "home-link");
    const std::string r = root.string();
    struct Case { std::string path; bool exact; std::string want; };
    // Parent components are refused from the text alone, with backslashes counting as separators
    // too. Through usr-link the existing part resolves to /usr and the rest is added, so the
    // message names /usr/new/folder. In the last row the length 7 keeps the NUL: four characters,
    // the NUL, then two more; the message shows it as U+FFFD.
    const std::vector<Case> cases = {
        {r + "/x/../y", true, "path may not contain '..': " + r + "/x/../y"},
        {r + "/x/..", false, "path may not contain '..': " + r + "/x/.."},
        {"../x", true, "path may not contain '..': ../x"},
        {r + "/x\\..\\y", true, "path may not contain '..': " + r + "/x\\..\\y"},
        {"/", false, "'/' is a filesystem root; choose a folder inside your user directory."},
        {home.string(), true, "'" + home.string() + "' is your home directory; choose a subfolder."},
        {r + "/home-link", false, "'" + home.string() + "' is your home directory; choose a subfolder."},
        {r + "/usr-link/new/folder", true, "'/usr/new/folder' is a system folder."},
        {(home / ".config/tez").string(), true, "'" + (home / ".config/tez").string() + "' is a hidden configuration directory."},
        {local_data.string(), true, "'" + local_data.string() + "' is the helper's internal config directory."},
        // The parent of home, typed or picked: refused before a subfolder is added.
        {r, true, "'" + r + "' contains your home directory; choose a folder inside it."},
        {r, false, "'" + r + "' contains your home directory; choose a folder inside it."},
        {"zz-missing-rel/x", true, "no existing ancestor of 'zz-missing-rel/x'"},
        {r + std::string("/nul\0/x", 7), true, "invalid path component in '" + r + "/nul\xEF\xBF\xBD/x'"},
    };
    for (const auto& c : cases) {
        auto res = set(c.path, c.exact);
        ASSERT_FALSE(res.ok()) << c.path;
        EXPECT_EQ(res.error(), c.want);
    }
    // Folders are made only after the checks: x, y, .config, nul and the product subfolder in root
    // must all be missing.
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists(root / "y"));
    EXPECT_FALSE(fs::exists(home / ".config"));
    EXPECT_FALSE(fs::exists(root / "nul"));
    EXPECT_FALSE(fs::exists(root / "TEZ Helper"));
    EXPECT_EQ(in_force(), root / "before");
    EXPECT_TRUE(allowed.empty());
    // The local data folder was not there either, so nothing was stored even for a moment that
    // left a trace.
    EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(SetDataDirTest, HomeLinkedIntoVarTakesTheFirstStartsFolder) {
    // /home links into /var, as on image-based systems: the first start's
    // Documents/TEZ Helper resolves below /var and is still the user's.
    std::optional<tez::test::TempDir> var_tmp;
    {
        // Set only for this block, so that the second temporary folder is made below /var while
        // later ones are not affected.
        tez::test::ScopedEnv t("TMPDIR", "/var/tmp");
        var_tmp.emplace();
    }
    ASSERT_FALSE(var_tmp->path().empty());
    const fs::path var_root = fs::canonical(var_tmp->path());
    // Makes sure the real location is below /var; were /var/tmp a link to somewhere else, the
    // system folder rule would not be tested at all.
    ASSERT_EQ(var_root.begin()->native(), "/");
    ASSERT_EQ(std::next(var_root.begin())->native(), "var");
    fs::create_directories(var_root / "home/me");
    // Plays the part of /home linking into /var; HOME below goes through this link.
    fs::create_symlink(var_root / "home", root / "linked-home");
    tez::test::ScopedEnv h("HOME", (root / "linked-home/me").string());
    // The setting is stored below the new home, so the local data folder has to move along with
    // it.
    tez::test::ScopedEnv d("XDG_DATA_HOME", (root / "linked-home/me/.local/share").string());

    auto r = set((root / "linked-home/me/Documents/TEZ Helper").string(), true);
    ASSERT_TRUE(r.ok()) << r.error();
    // The reply is the real path below /var, accepted because home resolves to the same place.
    EXPECT_EQ(*r, var_root / "home/me/Documents/TEZ Helper");
    EXPECT_EQ(in_force(), var_root / "home/me/Documents/TEZ Helper");

    struct Case { fs::path path; std::string want; };
    // Being reached through the link frees only what is in home itself: its hidden folders,
    // another user's folder beside it and the folder that holds it are refused as usual.
    for (const auto& c : {Case{var_root / "home/me/.ssh", "is a hidden configuration directory."},
                          Case{var_root / "home/other", "is a system folder."},
                          Case{var_root / "home", "contains your home directory; choose a folder inside it."}}) {
        auto refused = set(c.path.string(), true);
        ASSERT_FALSE(refused.ok()) << c.path;
        EXPECT_EQ(refused.error(), "'" + c.path.string() + "' " + c.want);
    }
}

TEST_F(SetDataDirTest, FolderWhoseNameIsNotUtf8IsRefused) {
    // Stored and shown as text it would name another folder.
    auto r = set((root / "bad\xff" / "x").string(), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "'" + root.string() + "/bad\xEF\xBF\xBD/x' cannot be used: its name is not valid UTF-8 text.");
    EXPECT_FALSE(fs::exists(root / "bad\xff"));
    // Also when only a link's target has such a name.
    fs::create_directories(root / "odd\xfe");
    // The link's own name is plain text, so the fault shows only in the canonical path, which is
    // why the message names the target.
    fs::create_symlink(root / "odd\xfe", root / "Pick");
    r = set((root / "Pick").string(), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "'" + root.string() + "/odd\xEF\xBF\xBD' cannot be used: its name is not valid UTF-8 text.");
    EXPECT_FALSE(in_force());
}

TEST_F(SetDataDirTest, NamesWithDotsAreNoParentComponents) {
    // Only a component that is exactly ".." is a parent step; two dots inside a name, or three
    // alone, are ordinary names.
    auto r = set((root / "a..b" / "...").string(), true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, root / "a..b" / "...");
}

TEST_F(SetDataDirTest, SubfolderThatLinksIntoAProtectedPlaceIsRefusedAfterCreation) {
    fs::create_directories(root / "pick");
    fs::create_directories(local_data);
    // The picked folder passes the check, but its subfolder is already there as a link into the
    // local data folder. The real place is known only once the subfolder has been resolved, so the
    // path must be judged a second time.
    fs::create_symlink(local_data, root / "pick" / "TEZ Helper");
    auto r = set((root / "pick").string(), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "'" + local_data.string() + "' is the helper's internal config directory.");
    EXPECT_FALSE(in_force());
    // The second check comes before anything is stored.
    EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(SetDataDirTest, FolderThatCannotBeCreated) {
    write(root / "file", "x");
    // The nearest existing ancestor is a regular file. The walk up and the protection check let it
    // pass, and the system refuses when the folder is made below it.
    auto r = set((root / "file" / "sub").string(), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "mkdir " + (root / "file/sub").string() + ": Not a directory (os error 20)");
}

TEST_F(SetDataDirTest, ApplyFailuresKeepTheFolderInForce) {
    put_in_force(root / "before");
    // Scope widening refused.
    app.allow_directory = [](const fs::path&) { return tez::Status(tez::err("scope is locked")); };
    auto r = set((root / "one").string(), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "allow_directory " + (root / "one").string() + ": scope is locked");
    // Unset from here on, so that the failures below come from the other steps.
    app.allow_directory = nullptr;

    // No local data folder.
    {
        // The local data folder is found through one variable or the other, so both have to be
        // absent to leave it unknown.
        tez::test::ScopedEnv h("HOME", std::nullopt), d("XDG_DATA_HOME", std::nullopt);
        r = set((root / "two").string(), true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "app_local_data_dir: unknown path");
    }
    // Its parent cannot be made.
    {
        write(root / "plain-file", "x");
        // The local data folder would now lie below a regular file, so it cannot be made.
        tez::test::ScopedEnv d("XDG_DATA_HOME", (root / "plain-file").string());
        r = set((root / "three").string(), true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "mkdir " + (root / "plain-file/com.korvash.tez-helper").string() +
                                 ": Not a directory (os error 20)");
    }
    // The file cannot be replaced: a folder stands in its place.
    fs::create_directories(config_file() / "x");
    r = set((root / "four").string(), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "write " + config_file().string() + ": Is a directory (os error 21)");
    // Whatever was written on the way to the rename must be cleaned up when it fails.
    for (const auto& e : fs::directory_iterator(local_data))
        EXPECT_EQ(e.path().filename(), "data_dir.json") << "left behind: " << e.path();
    // Holds after all four failures: the state changes only when the other steps have succeeded.
    EXPECT_EQ(in_force(), root / "before");
}

TEST_F(SetDataDirTest, ReplacesTheFileWholeThroughARename) {
    // Much longer than the new record, so writing over it in place without cutting it would leave
    // old bytes behind the new ones.
    write(config_file(), std::string(4000, ' ') + R"({"path":"/an/old/and/much/longer/folder"})");
    auto r = set((root / "n").string(), true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read(config_file()), R"({"path":")" + (root / "n").string() + R"("})");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(local_data)) files.push_back(e.path().filename());
    // A single entry shows that no temporary file outlives the replacement.
    EXPECT_EQ(files, std::vector<fs::path>{"data_dir.json"});
}

TEST_F(SetDataDirTest, OverlappingSettingsLeaveFileAndStateAgreeing) {
    // Eight threads with ten settings each give 80 different folders, f0/0 to f7/9, so the stored
    // path tells which setting came last.
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k)
                if (!tez::set_data_dir(app, (root / ("f" + std::to_string(i)) / std::to_string(k)).string(), true))
                    ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto rec = tez::decode_persisted_data_dir(read(config_file()));
    ASSERT_TRUE(rec.ok()) << rec.error();
    // Any of the settings may win, but the same one in both places. If the file and the state were
    // updated under separate locks, one thread could be last in the file and another last in
    // memory.
    EXPECT_EQ(fs::path(rec->path), in_force());
}

TEST(PersistedDataDir, EncodesCompactlyWithStandardEscapes) {
    struct Case { std::string path; std::string want; };
    // No blanks in the output, backslashes and quotes escaped, a tab as \t, and letters beyond
    // ASCII left as UTF-8.
    for (const auto& c : {Case{R"(\\?\D:\Files)", R"({"path":"\\\\?\\D:\\Files"})"},
                          Case{"/home/me/Ölbild \"x\"", "{\"path\":\"/home/me/Ölbild \\\"x\\\"\"}"},
                          Case{"/a\tb", R"({"path":"/a\tb"})"}}) {
        auto t = tez::encode_persisted_data_dir({c.path});
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(*t, c.want);
    }
    // Nine characters before the value, 16 for the value with its four backslashes doubled, and
    // two to close make 27.
    EXPECT_EQ(tez::encode_persisted_data_dir({R"(\\?\D:\Files)"})->size(), 27u);
}

TEST(PersistedDataDir, ReaderAcceptsAndRefuses) {
    // A missing path means the text must be refused. An empty error leaves the wording open, which
    // is used where the text is empty or not valid JSON.
    struct Case { std::string text; std::optional<std::string> path; std::string error = ""; };
    // The record may be an object or an array with exactly one string. Other fields are skipped,
    // while a missing, repeated or wrongly typed path is refused, and Path is not path. Text after
    // the value and a byte order mark are refused too. The last row nests 100,000 arrays inside a
    // field that would be skipped, and must end with the depth error instead of using up the
    // stack.
    const std::vector<Case> cases = {
        {R"({"path":"/a"})", "/a"},
        {" \n{ \"path\" :\r\n \"/a\\\"b\" , \"other\": [1, {\"x\": null}] }\t\n", "/a\"b"},
        {R"({"x":1,"path":"/a","y":true})", "/a"},
        {R"(["/a"])", "/a"},
        {R"({"path":""})", ""},
        {R"({"path":"\u00d6l"})", "Öl"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {R"({})", std::nullopt, "missing field `path`"},
        {R"({"Path":"/a"})", std::nullopt, "missing field `path`"},
        {R"({"path":"/a","path":"/b"})", std::nullopt, "duplicate field `path`"},
        {R"({"path":null})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"path":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"path":{}})", std::nullopt, "invalid type: map, expected a string"},
        {R"([])", std::nullopt, "invalid length 0, expected struct PersistedDataDir with 1 element"},
        {R"(["/a","/b"])", std::nullopt, "invalid length 2, expected 1 element in sequence"},
        {R"("/a")", std::nullopt, "invalid type: string \"/a\", expected struct PersistedDataDir"},
        {R"(null)", std::nullopt, "invalid type: null, expected struct PersistedDataDir"},
        {R"({"path":"/a"} x)", std::nullopt},
        {R"({"path":"/a"}{})", std::nullopt},
        {R"({"path":"/a")", std::nullopt},
        {"\xEF\xBB\xBF{\"path\":\"/a\"}", std::nullopt},
        {"{\"path\":\"/a\",\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}", std::nullopt,
         "invalid JSON: nesting deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        auto r = tez::decode_persisted_data_dir(c.text);
        if (c.path) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
            EXPECT_EQ(r->path, *c.path);
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            if (!c.error.empty()) {
                EXPECT_EQ(r.error(), c.error) << c.text;
            }
        }
    }
    EXPECT_EQ(tez::persisted_data_dir_expecting(), "struct PersistedDataDir");
}

class RestoreTest : public DataDirTest {};

TEST_F(RestoreTest, SilentWhenThereIsNothingToRestore) {
    tez::test::LogCapture cap;
    // From no file at all to an array of the wrong length. An absent or unreadable record is
    // treated like a first start.
    for (const std::optional<std::string>& content :
         std::vector<std::optional<std::string>>{std::nullopt, "", "not json", R"({"path":""})", R"({"folder":"/x"})",
                                                 "{\"path\":\"/a\xff\"}", R"(["/a","/b"])"}) {
        if (content)
            write(config_file(), *content);
        else
            fs::remove(config_file());
        // The same handle is used for each content, so one wrongly restored folder would show in
        // the checks that follow.
        tez::restore_data_dir(app);
        EXPECT_FALSE(in_force()) << content.value_or("<none>");
    }
    // Looks at lines of every target, after all the contents have been tried.
    EXPECT_TRUE(cap.lines().empty());
}

// The volume that holds the data folder is not mounted at start: its mount
// point is there, bare. Nothing may be made on it, and the folder stays the
// one in force, so that everything resolves again once the volume is back.
TEST_F(RestoreTest, AFolderMissingAtStartStaysInForceUncreated) {
    const fs::path mount = root / "media" / "usb";
    const fs::path data = mount / "TEZ Helper";
    auto set = tez::set_data_dir(app, data.string(), true);
    ASSERT_TRUE(set.ok()) << set.error();
    // Takes away only the folder itself; its parent stays as the bare mount point.
    fs::remove_all(data);  // unmounted

    tez::test::LogCapture cap;
    // A fresh handle has no folder in force, and shares with the first only the environment, and
    // through it the stored file.
    tez::AppHandle next;  // the next start
    std::vector<fs::path> next_allowed;
    next.allow_directory = [&](const fs::path& p) {
        next_allowed.push_back(p);
        return tez::Status{};
    };
    tez::restore_data_dir(next);
    {
        // The in_force helper reads the fixture's own handle, so this one is locked and read
        // directly.
        std::lock_guard lock(next.data_dir.mutex);
        EXPECT_EQ(next.data_dir.dir, data);
    }
    EXPECT_FALSE(fs::exists(data)) << "made on the bare mount point";
    // The scope is widened even though the folder is missing, so that it serves as soon as the
    // volume is back.
    EXPECT_EQ(next_allowed, std::vector<fs::path>{data});
    EXPECT_EQ(read(config_file()), R"({"path":")" + data.string() + R"("})");
    const std::string unreachable =
        "data directory " + data.string() + " cannot be reached: No such file or directory (os error 2)";
    // The restore goes through the usual configured line and adds the warning last, with the same
    // text the later refusals use.
    EXPECT_EQ(cap.messages("helper::data_dir"),
              (std::vector<std::string>{
                  "Data dir configured: " + data.string(), "Restored data dir from config: " + data.string(),
                  unreachable + "; it stays configured, and nothing is created in it until it is there"}));

    // What would create something inside it is refused, naming the folder.
    const fs::path editing = data / "Valuations" / "1234" / "Editing";
    auto resolved = tez::resolve_in_data_dir(next, editing.string());
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error(), unreachable);
    // Both a path deep inside and the folder itself are refused, as making either would put files
    // on the bare mount point.
    for (const auto& p : {editing, data}) {
        auto may = tez::may_create_in_data_dir(next, p);
        ASSERT_FALSE(may.ok()) << p;
        EXPECT_EQ(may.error(), unreachable);
    }
    EXPECT_TRUE(tez::may_create_in_data_dir(next, root / "elsewhere").ok()) << "outside the folder is not its business";
    EXPECT_FALSE(fs::exists(data));

    // The volume is back: the same folder serves without a restart.
    fs::create_directories(editing);
    // No second restore is called: whether the folder can be reached is looked up anew at each
    // request.
    EXPECT_TRUE(tez::may_create_in_data_dir(next, editing / "report.docx").ok());
    auto back = tez::resolve_in_data_dir(next, (editing / "report.docx").string());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, editing / "report.docx");
}

// Configuring or choosing a folder still makes it; only the restore does not.
TEST_F(RestoreTest, ASettingStillCreatesTheFolder) {
    const fs::path data = root / "media" / "usb" / "TEZ Helper";
    // Neither media nor usb exists yet, and the setting makes the whole chain, where the restore
    // would leave it missing.
    auto set = tez::set_data_dir(app, data.string(), true);
    ASSERT_TRUE(set.ok()) << set.error();
    EXPECT_TRUE(fs::is_directory(data));
}

// A file where the folder should be is no absent volume: rejected as before.
TEST_F(RestoreTest, AFileInPlaceOfTheFolderIsRejected) {
    tez::test::LogCapture cap;
    write(root / "data", "not a folder");
    // Built by the JSON library, so the path is escaped properly whatever the temporary folder is
    // called.
    write(config_file(), nlohmann::ordered_json{{"path", (root / "data").string()}}.dump());
    tez::restore_data_dir(app);
    EXPECT_FALSE(in_force());
    const auto msgs = cap.messages("helper::data_dir");
    ASSERT_EQ(msgs.size(), 1u);
    // The message begins with the failed mkdir: something does stand at the path, so this case is
    // rejected and not kept as an unreachable folder.
    EXPECT_EQ(msgs[0].rfind("Persisted data dir rejected on startup (mkdir ", 0), 0u) << msgs[0];
}

TEST_F(RestoreTest, ArrayFormAndLinkedFolderAreRestoredCanonically) {
    fs::create_directories(root / "real");
    fs::create_symlink(root / "real", root / "alias");
    // Written as a one-element array, the other form the reader accepts, with a path that goes
    // through a link.
    write(config_file(), nlohmann::ordered_json::array({(root / "alias").string()}).dump());
    tez::restore_data_dir(app);
    EXPECT_EQ(in_force(), root / "real");
    // Restoring writes the record again, now as an object with the resolved folder, so the next
    // start reads the canonical form.
    EXPECT_EQ(read(config_file()), R"({"path":")" + (root / "real").string() + R"("})");
}

TEST_F(RestoreTest, RejectedFolderLogsTheWarningAndKeepsTheFile) {
    struct Case { fs::path folder; std::string why; };
    for (const auto& c : {Case{home, "is your home directory; choose a subfolder."},
                          // A rewritten file that names the parent of home must not widen the scope to it.
                          Case{root, "contains your home directory; choose a folder inside it."}}) {
        // A capture for each case, so that the single expected line belongs to that case.
        tez::test::LogCapture cap;
        const std::string text = nlohmann::ordered_json{{"path", c.folder.string()}}.dump();
        write(config_file(), text);
        tez::restore_data_dir(app);
        EXPECT_FALSE(in_force());
        // The check comes before the scope is widened; a stored path gets no more trust than a
        // typed one.
        EXPECT_TRUE(allowed.empty());
        // The rejected record stays byte for byte, and only a new setting replaces it.
        EXPECT_EQ(read(config_file()), text);
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].target, "helper::data_dir");
        EXPECT_EQ(lines[0].level, 4);  // warn
        // The refusal text of the protection check stands whole inside the brackets, with the
        // folder in quotes, so the log names both the place and the reason.
        EXPECT_EQ(lines[0].text, "Persisted data dir rejected on startup ('" + c.folder.string() + "' " + c.why +
                                     "); will reconfigure");
    }
}
