// Open and reveal against real desktop services: GIO's default program (a test
// program registered in the session's XDG folders) and a fake file manager on
// the session bus. Runs only inside tests/with-session.sh, which gives the
// process its own home, XDG folders and D-Bus session.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <functional>
#include <thread>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "commands/path_commands.hpp"
#include "data_dir/persist.hpp"
#include "desktop/desktop_linux.hpp"
#include "test_dirs.hpp"

namespace fs = std::filesystem;

namespace {

bool in_private_session() {
    const char* home = std::getenv("HOME");
    return home && std::string(home).rfind("/tmp/tez-session.", 0) == 0 && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

bool wait_until(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool has_line(const fs::path& p, const std::string& want) {
    for (const auto& l : read_lines(p))
        if (l == want) return true;
    return false;
}

// Writes `bytes` unless the file already holds them; true when it wrote.
bool write_if_changed(const fs::path& p, const std::string& bytes) {
    std::ifstream in(p, std::ios::binary);
    std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in && have == bytes) return false;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(tez::write_file_atomic(p, bytes).ok()) << p;
    return true;
}

constexpr const char* kType = "application/x-tez-test";
constexpr const char* kOpenerId = "tez-test-opener.desktop";
constexpr const char* kRunnerId = "tez-test-runner.desktop";

// Where the shell-script handler notes each file it was given to run.
fs::path runner_record() { return fs::path(g_get_user_data_dir()) / "tez-test-runner" / "ran.txt"; }

// The test program: a desktop entry for kType and folders whose Exec appends
// the file it is given to a record file.
fs::path install_test_opener() {
    static const fs::path record = [] {
        const fs::path data(g_get_user_data_dir());
        const fs::path config(g_get_user_config_dir());
        const fs::path dir = data / "tez-test-opener";
        const fs::path rec = dir / "opened.txt";
        const fs::path script = dir / "opener.sh";
        write_if_changed(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + rec.string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        write_if_changed(data / "applications" / kOpenerId,
                         "[Desktop Entry]\nType=Application\nName=TEZ test opener\nExec=" + script.string() +
                             " %f\nMimeType=" + kType + ";inode/directory;text/plain;\nNoDisplay=true\n");
        // A handler that would run shell scripts, as a desktop may have.
        const fs::path runner = data / "tez-test-runner" / "runner.sh";
        write_if_changed(runner, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + runner_record().string() + "'\n");
        fs::permissions(runner, fs::perms::owner_all);
        write_if_changed(data / "applications" / kRunnerId,
                         "[Desktop Entry]\nType=Application\nName=TEZ test runner\nExec=" + runner.string() +
                             " %f\nMimeType=application/x-shellscript;\nNoDisplay=true\n");
        const bool new_type = write_if_changed(
            data / "mime/packages/tez-test.xml",
            "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
            "  <mime-type type=\"" + std::string(kType) + "\"><comment>TEZ test document</comment>"
            "<glob pattern=\"*.teztest\"/></mime-type>\n</mime-info>\n");
        if (new_type || !fs::exists(data / "mime/mime.cache")) {
            const std::string cmd = "update-mime-database '" + (data / "mime").string() + "' >/dev/null 2>&1";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
        write_if_changed(config / "mimeapps.list", "[Default Applications]\n" + std::string(kType) + "=" + kOpenerId +
                                                       "\ninode/directory=" + kOpenerId + "\ntext/plain=" + kOpenerId +
                                                       "\napplication/x-shellscript=" + kRunnerId + "\n");
        // GLib notices new MIME data and desktop entries on its own schedule.
        EXPECT_TRUE(wait_until([] {
            gchar* t = g_content_type_guess("probe.teztest", nullptr, 0, nullptr);
            const bool known = t && std::string(t) == kType;
            g_free(t);
            if (!known) return false;
            GAppInfo* app = g_app_info_get_default_for_type(kType, FALSE);
            const bool ours = app && std::string(g_app_info_get_id(app)) == kOpenerId;
            if (app) g_object_unref(app);
            GAppInfo* runs = g_app_info_get_default_for_type("application/x-shellscript", FALSE);
            const bool runner = runs && std::string(g_app_info_get_id(runs)) == kRunnerId;
            if (runs) g_object_unref(runs);
            return ours && runner;
        })) << "the test program did not become the default for " << kType;
        return rec;
    }();
    return record;
}

// GLib reads the XDG folders and its MIME database once per process. Install
// the test program and pin them to the session's before any test points
// XDG_DATA_HOME elsewhere, so GLib starts with the program already in place.
class PinGioFolders : public ::testing::Environment {
public:
    void SetUp() override {
        if (in_private_session()) install_test_opener();
    }
};
[[maybe_unused]] ::testing::Environment* const pin_gio = ::testing::AddGlobalTestEnvironment(new PinGioFolders);

GDBusConnection* session_bus() {
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
}

bool name_has_owner(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

constexpr const char* kFileManager = "org.freedesktop.FileManager1";

class FakeFileManager {
public:
    explicit FakeFileManager(fs::path record) : record_(std::move(record)) {
        std::string script = TEZ_FAKE_FILE_MANAGER;
        std::string rec = record_.string();
        gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"), script.data(), rec.data(), nullptr};
        GError* e = nullptr;
        if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &e)) {
            ADD_FAILURE() << "fake file manager: " << (e ? e->message : "spawn failed");
            if (e) g_error_free(e);
            pid_ = 0;
        }
    }
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;
    ~FakeFileManager() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        wait_until([] { return !name_has_owner(kFileManager); });
    }
    std::vector<nlohmann::ordered_json> calls() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& l : read_lines(record_)) out.push_back(nlohmann::ordered_json::parse(l));
        return out;
    }

private:
    fs::path record_;
    GPid pid_ = 0;
};

std::string uri_of(const fs::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string s = u ? u : "";
    g_free(u);
    return s;
}

class DesktopServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_private_session()) GTEST_SKIP() << "needs tests/with-session.sh";
        opened_record = install_test_opener();
        data = fs::canonical(tmp.path()) / "TEZ Helper";
        fs::create_directories(data / "Editing");
        doc = data / "Editing" / "Bericht Ö 1.teztest";
        std::ofstream(doc) << "document";
        app.desktop = tez::linux_desktop_ops();
        std::lock_guard lock(app.data_dir.mutex);
        app.data_dir.dir = data;
    }
    tez::test::TempDir tmp;
    tez::AppHandle app;
    fs::path opened_record, data, doc;
};

}  // namespace

TEST_F(DesktopServicesTest, OpenStartsTheDefaultProgramForDocumentsAndFolders) {
    ASSERT_TRUE(tez::open_data_path(app, doc.string()).ok());
    EXPECT_TRUE(wait_until([&] { return has_line(opened_record, doc.string()); })) << doc;
    ASSERT_TRUE(tez::open_data_path(app, data.string()).ok());
    EXPECT_TRUE(wait_until([&] { return has_line(opened_record, data.string()); })) << data;
}

TEST_F(DesktopServicesTest, OpenAndRevealOfAMissingPathGiveTheSystemError) {
    const fs::path missing = data / "Editing" / "gone.teztest";
    EXPECT_EQ(tez::open_with_default_program(missing).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(tez::open_data_path(app, missing.string()).error(),
              "open_path " + missing.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(tez::reveal_data_path(app, missing.string()).error(),
              "reveal_item_in_dir " + missing.string() + ": No such file or directory (os error 2)");
}

TEST_F(DesktopServicesTest, RevealAsksTheFileManagerToShowTheItem) {
    const fs::path calls = tmp.path() / "file-manager-calls.txt";
    FakeFileManager fm(calls);
    ASSERT_TRUE(wait_until([] { return name_has_owner(kFileManager); })) << "fake file manager never owned its name";
    auto st = tez::reveal_data_path(app, doc.string());
    ASSERT_TRUE(st.ok()) << st.error();
    const auto got = fm.calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["method"], "ShowItems");
    EXPECT_EQ(got[0]["uris"], nlohmann::ordered_json::array({uri_of(doc)}));
    EXPECT_EQ(got[0]["startup_id"], "");
    EXPECT_NE(uri_of(doc).find("Bericht%20%C3%96%201.teztest"), std::string::npos);
}

TEST_F(DesktopServicesTest, RevealWithoutAFileManagerOpensTheContainingFolder) {
    ASSERT_TRUE(wait_until([] { return !name_has_owner(kFileManager); }));
    auto st = tez::reveal_data_path(app, doc.string());
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_TRUE(wait_until([&] { return has_line(opened_record, (data / "Editing").string()); }));
}

TEST_F(DesktopServicesTest, WhatIsLaunchedIsWhatWasJudged) {
    // A local process swaps a text file and a script at one name while the
    // page opens it again and again: an open judged on the text must never
    // reach the handler that runs scripts, whatever stands at the name by the
    // time the program is started.
    const fs::path notes = data / "Editing" / "minutes";  // no type by its name: the bytes decide
    const fs::path other = data / "Editing" / ".other";
    std::ofstream(notes) << "minutes of the meeting\n";
    std::ofstream(other) << "#!/bin/sh\necho ran\n";
    std::error_code ec;
    fs::remove(runner_record(), ec);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) ::renameat2(AT_FDCWD, notes.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    int accepted = 0;
    for (int i = 0; i < 300; ++i) accepted += tez::open_with_default_program(notes).ok() ? 1 : 0;
    stop = true;
    swapper.join();
    ASSERT_GT(accepted, 0) << "no open was judged on the text";
    EXPECT_TRUE(wait_until([&] {
        int opened = 0;
        // Given where the judged file really is, which the swap may have moved.
        for (const auto& l : read_lines(opened_record)) opened += l == notes.string() || l == other.string();
        return opened >= accepted;
    })) << "the document's program got fewer files than were accepted";
    // Each accepted open starts one program: with every one of them seen at the
    // document's program, none is left that could still reach the runner.
    EXPECT_EQ(read_lines(runner_record()), std::vector<std::string>{});
}
