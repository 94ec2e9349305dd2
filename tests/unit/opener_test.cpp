#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "opener/opener.hpp"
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

// A desktop entry in a private XDG folder stands in for the browser.
TEST(Opener, OpenUrlHandsTheLinkToTheDefaultHandler) {
    tez::test::TempDir d;
    tez::test::ScopedEnv data("XDG_DATA_HOME", (d.path() / "data").string());
    tez::test::ScopedEnv cfg("XDG_CONFIG_HOME", (d.path() / "config").string());
    tez::test::ScopedEnv dirs("XDG_DATA_DIRS", (d.path() / "none").string());
    const auto script = d.path() / "browser.sh";
    const auto seen = d.path() / "seen.txt";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(d.path() / "data" / "applications");
    std::ofstream(d.path() / "data" / "applications" / "fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    fs::create_directories(d.path() / "config");
    std::ofstream(d.path() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n";

    const std::string url = "https://tez.example.com/settings/my-settings?action=copyApiKey";
    auto r = tez::opener::open_url(url);
    ASSERT_TRUE(r.ok()) << r.error();
    for (int i = 0; i < 100 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(seen);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, url);

    auto none = tez::opener::open_url("tel:+441234567");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().rfind("open_url tel:+441234567: ", 0), 0u) << none.error();
}
