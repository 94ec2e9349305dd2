/*
 * Checks how a start link is picked out of the command line, how links wait until a page takes
 * them, and how the program becomes the handler of its scheme. The command-line and waiting-link
 * tests run tables of cases, the latter replaying a short script of calls on a fresh object for
 * each case. The registration test writes real desktop files and reads them back through GLib, so
 * it depends on the folders GLib has fixed for the process.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <fstream>

#include "deep_link/deep_link.hpp"
#include "test_dirs.hpp"

using tez::deep_link::args_without_link;
using tez::deep_link::link_from_args;

namespace {
// Scheme names stand without the colon and are compared whole but without regard to case:
// VEZOVADED: matches, vezovadedx: does not.
const std::vector<std::string> kSchemes{"vezovaded"};
const std::string kLink = "vezovaded://open?id=42&host=localhost%3A3000&coll=jobs&ref=1234";
}  // namespace

TEST(DeepLink, OnlyASingleAbsoluteUrlOfAConfiguredSchemeIsALink) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::optional<std::string> want;
    };
    // A link counts only as the sole argument after the program name, so --verbose on either side
    // of it gives nullopt. An accepted link comes back exactly as typed, capitals and percent
    // escapes included. The last case has not even a program name, so argv[0] must not be taken
    // for granted.
    const std::vector<Case> cases{
        {"one link", {"/usr/bin/tez-helper", kLink}, kLink},
        {"scheme in capitals", {"tez-helper", "VEZOVADED://open?id=1"}, "VEZOVADED://open?id=1"},
        {"no path or query", {"tez-helper", "vezovaded:x"}, "vezovaded:x"},
        {"no argument", {"tez-helper"}, std::nullopt},
        {"link and another argument", {"tez-helper", kLink, "--verbose"}, std::nullopt},
        {"flag before the link", {"tez-helper", "--verbose", kLink}, std::nullopt},
        {"other scheme", {"tez-helper", "https://example.com/?id=1"}, std::nullopt},
        {"scheme as prefix only", {"tez-helper", "vezovadedx://open"}, std::nullopt},
        {"not a URL", {"tez-helper", "vezovaded"}, std::nullopt},
        {"relative", {"tez-helper", "open?id=1"}, std::nullopt},
        {"empty", {"tez-helper", ""}, std::nullopt},
        {"nothing at all", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(link_from_args(c.argv, kSchemes), c.want) << c.what;
}

TEST(DeepLink, RelaunchLeavesTheStartLinkOut) {
    EXPECT_EQ(args_without_link({"/opt/tez-helper", kLink}, kSchemes), std::vector<std::string>{"/opt/tez-helper"});
    const std::vector<std::string> plain{"/opt/tez-helper", "--flag"};
    EXPECT_EQ(args_without_link(plain, kSchemes), plain);
}

// Each link reaches one page once: looking leaves the links, taking ends them,
// and a link handed over later joins the start link rather than replacing it.
TEST(DeepLink, LinksWaitForAPageToTakeThemOnce) {
    using Links = std::optional<std::vector<std::string>>;
    enum Op { Start, Hold, Look, Take };
    struct Step {
        Op op;
        // Left empty for Look and Take, which do not read it.
        std::string url;
        // {Start, a} omits this, which leaves it nullopt; the switch ignores it for Start and
        // Hold.
        Links want;  // of Look and Take
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::string a = "vezovaded://a", b = "vezovaded://b", c = "vezovaded://c";
    // Having nothing to give is nullopt, not an empty list. For example, Start a, Hold b, Hold c,
    // Take gives {a, b, c}, and a second Take gives nullopt.
    const std::vector<Case> cases{
        {"no start link", {{Look, "", std::nullopt}, {Take, "", std::nullopt}}},
        {"the page looks twice, then takes; a later page gets nothing",
         {{Start, a}, {Look, "", Links{{a}}}, {Look, "", Links{{a}}}, {Take, "", Links{{a}}}, {Look, "", std::nullopt},
          {Take, "", std::nullopt}}},
        {"a page that only looked leaves the start link to the next", {{Start, a}, {Look, "", Links{{a}}},
                                                                        {Take, "", Links{{a}}}}},
        {"a link no page heard joins the start link, in arrival order",
         {{Start, a}, {Hold, b}, {Hold, c}, {Take, "", Links{{a, b, c}}}, {Take, "", std::nullopt}}},
        {"one held after the start link was taken waits alone",
         {{Start, a}, {Take, "", Links{{a}}}, {Hold, b}, {Look, "", Links{{b}}}, {Take, "", Links{{b}}},
          {Look, "", std::nullopt}}},
        {"the same link held twice waits twice: the page drops repeats",
         {{Hold, b}, {Hold, b}, {Take, "", Links{{b, b}}}}},
    };
    for (const auto& k : cases) {
        tez::deep_link::LinkState s;
        for (std::size_t i = 0; i < k.steps.size(); ++i) {
            const auto& st = k.steps[i];
            switch (st.op) {
                case Start: s.set_start(st.url); break;
                case Hold: EXPECT_TRUE(s.hold(st.url)) << k.what << ", step " << i; break;
                case Look: EXPECT_EQ(s.current(false), st.want) << k.what << ", step " << i; break;
                case Take: EXPECT_EQ(s.current(true), st.want) << k.what << ", step " << i; break;
            }
        }
    }
}

TEST(DeepLink, HeldLinksAreBounded) {
    tez::deep_link::LinkState s;
    s.set_start("vezovaded://start");
    // Counting starts at 1 because the start link already fills one place: with a limit of 4, it
    // and three held links make it full.
    for (std::size_t i = 1; i < tez::deep_link::LinkState::kMaxLinks; ++i)
        EXPECT_TRUE(s.hold("vezovaded://" + std::to_string(i)));
    // A full state refuses the newcomer rather than dropping an older link, so the start link is
    // still at the front below.
    EXPECT_FALSE(s.hold("vezovaded://over"));
    const auto taken = s.current(true);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->size(), tez::deep_link::LinkState::kMaxLinks);
    EXPECT_EQ(taken->front(), "vezovaded://start");
    // Once taken, there is room again.
    EXPECT_TRUE(s.hold("vezovaded://over"));
}

// GLib reads the XDG folders once per process (and the unit binary pins them
// to the private session's), so this works in the session's own folders.
TEST(DeepLink, RegisterMakesTheProgramTheSchemeHandler) {
    tez::test::TempDir d;
    const std::filesystem::path data(g_get_user_data_dir()), config(g_get_user_config_dir());
    tez::test::ScopedEnv data_env("XDG_DATA_HOME", data.string());
    // The space in the path makes the quoting of the Exec line matter.
    const auto exe = d.path() / "dir with space" / "tez-helper";
    std::filesystem::create_directories(exe.parent_path());
    { std::ofstream(exe) << "#!/bin/sh\n"; }
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    auto r = tez::deep_link::register_scheme("vezovaded", exe, "com.korvash.tez-helper-test", "TEZ Helper");
    ASSERT_TRUE(r.ok()) << r.error();

    // The entry is named after the application id, and mimeapps.list refers to it by that same
    // file name.
    const auto file = data / "applications" / "com.korvash.tez-helper-test.desktop";
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    // The quotes keep the path one argument, and %u is where the launcher puts the link.
    EXPECT_STREQ(exec, ("\"" + exe.string() + "\" %u").c_str());
    g_free(exec);
    g_key_file_free(kf);

    GKeyFile* apps = g_key_file_new();
    // The default handler is recorded in the config folder, apart from the entry in the data
    // folder, under the scheme's x-scheme-handler type.
    ASSERT_TRUE(g_key_file_load_from_file(apps, (config / "mimeapps.list").c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* def = g_key_file_get_string(apps, "Default Applications", "x-scheme-handler/vezovaded", nullptr);
    EXPECT_STREQ(def, "com.korvash.tez-helper-test.desktop");
    g_free(def);
    g_key_file_free(apps);
    // The entry lies in the session's folder, outside the TempDir, so it needs its own removal.
    std::filesystem::remove(file);
}
