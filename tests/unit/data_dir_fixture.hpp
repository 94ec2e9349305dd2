/*
 * Gives each test a temporary home, points HOME and XDG_DATA_HOME into it, and builds an
 * application handle whose callbacks only record their paths and report success. Helpers read and
 * write the stored setting, and set or read the folder in force under the handle's own mutex.
 */
#pragma once
// A private home and local data folder per test, and an application handle
// whose scope widening and desktop services are recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/app_handle.hpp"
#include "test_dirs.hpp"

namespace tez::test {

class DataDirTest : public ::testing::Test {
protected:
    DataDirTest()
        : root(std::filesystem::canonical(tmp.path())),
          home(root / "home"),
          local_data(home / ".local/share/com.korvash.tez-helper"),
          env_home(std::make_unique<ScopedEnv>("HOME", home.string())),
          env_data(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home / ".local/share").string())) {
        // Only home is made. local_data stays absent, so a test can tell whether a setting created
        // it.
        std::filesystem::create_directories(home);
        app.allow_directory = [this](const std::filesystem::path& p) {
            std::lock_guard lock(mu);
            allowed.push_back(p);
            return Status{};
        };
        app.desktop.open_path = [this](const std::filesystem::path& p) {
            std::lock_guard lock(mu);
            opened.push_back(p);
            return Status{};
        };
        app.desktop.reveal_path = [this](const std::filesystem::path& p) {
            std::lock_guard lock(mu);
            revealed.push_back(p);
            return Status{};
        };
    }

    std::filesystem::path config_file() const { return local_data / "data_dir.json"; }

    // A file that cannot be opened reads as an empty string.
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Makes missing parents and replaces old content. The temporary stream closes at the end of
    // the statement, so the bytes are written before the call returns.
    static void write(const std::filesystem::path& p, const std::string& bytes) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // Puts `dir` in force without the checks, as a finished setting would.
    void put_in_force(const std::filesystem::path& dir) {
        std::lock_guard lock(app.data_dir.mutex);
        app.data_dir.dir = dir;
    }
    std::optional<std::filesystem::path> in_force() {
        std::lock_guard lock(app.data_dir.mutex);
        return app.data_dir.dir;
    }

    // Members are built in this order, whatever the constructor's list says: root needs tmp, the
    // paths need root, and the environment needs the paths.
    TempDir tmp;
    const std::filesystem::path root;
    const std::filesystem::path home;
    const std::filesystem::path local_data;
    std::unique_ptr<ScopedEnv> env_home;
    std::unique_ptr<ScopedEnv> env_data;
    AppHandle app;
    // Guards the three lists below, since settings may run on several threads; tests compare the
    // lists after the calls have returned.
    std::mutex mu;
    std::vector<std::filesystem::path> allowed;
    std::vector<std::filesystem::path> opened;
    std::vector<std::filesystem::path> revealed;
};

}  // namespace tez::test
