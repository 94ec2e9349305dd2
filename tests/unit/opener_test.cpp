#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "opener/opener.hpp"
#include "platform/launch_env.hpp"
#include "test_dirs.hpp"

namespace fs = std::filesystem;

TEST(Opener, ExternalLinksAreWebMailAndPhoneOnly) {
    struct Case { const char* url; bool want; };
    for (const auto& c : {Case{"https://tez.example.com/settings", true}, Case{"http://localhost:3000/x", true},
                          Case{"mailto:support@example.com", true}, Case{"tel:+441234567", true},
                          Case{"HTTPS://EXAMPLE.COM", true}, Case{"file:///etc/passwd", false},
                          Case{"javascript:alert(1)", false}, Case{"vezovaded://open?id=1", false},
                          Case{"/relative/path", false}, Case{"", false}})
        EXPECT_EQ(tez::opener::is_external_link(c.url), c.want) << c.url;
}

// A desktop entry in the session's own folders stands in for the browser
// (GLib reads the XDG folders once per process). The browser gets the user's
// environment: what the program set for itself stays out, what the user set stays.
TEST(Opener, OpenUrlHandsTheLinkToTheDefaultHandlerInTheUsersEnvironment) {
    setenv("TEZ_TEST_USERS_OWN", "user", 1);
    tez::launch_env::set_own("TEZ_TEST_USERS_OWN", "program");
    tez::launch_env::set_own("TEZ_TEST_PROGRAMS_OWN", "program");
    EXPECT_STREQ(std::getenv("TEZ_TEST_USERS_OWN"), "user");
    EXPECT_STREQ(std::getenv("TEZ_TEST_PROGRAMS_OWN"), "program");

    tez::test::TempDir d;
    const fs::path data(g_get_user_data_dir());
    const auto script = d.path() / "browser.sh";
    const auto seen = d.path() / "seen.txt";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s|%s' \"$1\" \"${TEZ_TEST_USERS_OWN-unset}\" "
                          << "\"${TEZ_TEST_PROGRAMS_OWN-unset}\" > '" << seen.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    const auto entry = data / "applications" / "tez-test-browser.desktop";
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Fake\nNoDisplay=true\nExec=" << script.string()
                         << " %u\nMimeType=x-scheme-handler/https;\n";
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(g_app_info_set_as_default_for_type(G_APP_INFO(info), "x-scheme-handler/https", nullptr));
    g_object_unref(info);
    // GLib takes in new desktop entries on its own schedule.
    for (int i = 0; i < 100; ++i) {
        GAppInfo* def = g_app_info_get_default_for_uri_scheme("https");
        const bool ours = def && std::string(g_app_info_get_id(def)) == "tez-test-browser.desktop";
        if (def) g_object_unref(def);
        if (ours) break;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const std::string url = "https://tez.example.com/settings/my-settings?action=copyApiKey";
    auto r = tez::opener::open_url(url);
    ASSERT_TRUE(r.ok()) << r.error();
    for (int i = 0; i < 100 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(seen);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, url + "|user|unset");
    fs::remove(entry);
    // Before a restart: the user's setting stays, the program's own goes.
    tez::launch_env::drop_own();
    EXPECT_STREQ(std::getenv("TEZ_TEST_USERS_OWN"), "user");
    EXPECT_EQ(std::getenv("TEZ_TEST_PROGRAMS_OWN"), nullptr);

    auto none = tez::opener::open_url("tel:+441234567");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().rfind("open_url tel:+441234567: ", 0), 0u) << none.error();
}
