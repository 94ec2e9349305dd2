#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths.hpp"
#include "test_dirs.hpp"

namespace fs = std::filesystem;
using tez::paths::Dir;
using tez::test::ScopedEnv;

TEST(Paths, MapsApplicationFoldersToXdgFolders) {
    tez::test::TempDir d;
    ScopedEnv home("HOME", d.path().string());
    ScopedEnv data("XDG_DATA_HOME", (d.path() / "data").string());
    ScopedEnv cfg("XDG_CONFIG_HOME", (d.path() / "cfg").string());
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    const std::string id = "com.korvash.tez-helper";
    struct Case { Dir dir; fs::path want; };
    for (const auto& c : {Case{Dir::Home, d.path()}, Case{Dir::AppData, d.path() / "data" / id},
                          Case{Dir::AppLocalData, d.path() / "data" / id},
                          Case{Dir::AppLog, d.path() / "data" / id / "logs"},
                          Case{Dir::AppConfig, d.path() / "cfg" / id},
                          Case{Dir::AppCache, d.path() / ".cache" / id}}) {
        auto r = tez::paths::resolve(c.dir);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.want);
    }
}

TEST(Paths, RelativeXdgValuesAreIgnored) {
    tez::test::TempDir d;
    ScopedEnv home("HOME", d.path().string());
    ScopedEnv data("XDG_DATA_HOME", "relative/share");
    EXPECT_EQ(*tez::paths::resolve(Dir::AppData), d.path() / ".local/share/com.korvash.tez-helper");
}

TEST(Paths, DocumentsComeFromUserDirsWithFallback) {
    tez::test::TempDir d;
    ScopedEnv home("HOME", d.path().string());
    ScopedEnv cfg("XDG_CONFIG_HOME", (d.path() / "cfg").string());
    // No user-dirs.dirs, as on a fresh account.
    EXPECT_EQ(*tez::paths::resolve(Dir::Document), d.path() / "Documents");

    fs::create_directories(d.path() / "cfg");
    std::ofstream(d.path() / "cfg" / "user-dirs.dirs") << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_EQ(*tez::paths::resolve(Dir::Document), d.path() / "Dokumente");

    // xdg-user-dirs writes $HOME/ for a disabled folder.
    std::ofstream(d.path() / "cfg" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/\"\n";
    EXPECT_EQ(*tez::paths::resolve(Dir::Document), d.path() / "Documents");
}

TEST(Paths, FailsWithUnknownPathWithoutHome) {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
    for (Dir dir : {Dir::Home, Dir::AppData, Dir::AppLog, Dir::AppConfig, Dir::Document}) {
        auto r = tez::paths::resolve(dir);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "unknown path");
    }
}
