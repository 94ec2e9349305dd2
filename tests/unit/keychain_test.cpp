// Credential commands, storage status and vault removal against the real
// gnome-keyring of the test session (tests/with-session.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "keychain/credential_store.hpp"
#include "keychain/keychain_commands.hpp"
#include "log/log.hpp"
#include "test_dirs.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tez::Json;

namespace {

// The fixture deletes each of these before and after a test, and the thread test gives one thread
// to each entry. A key added here is therefore cleaned up and exercised too, but the commands must
// accept it, or SetUp fails.
const std::vector<std::string> kAllowed = {"tez-api-key", "tez-api-key:live", "tez-api-key:staging", "tez-api-key:dev"};

// The count is in copies, not bytes: two-byte "é" repeated 1280 times gives 2560 bytes. A count of
// zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Reads the error only when there is one, so it can be used on any result. A call that succeeds by
// surprise then shows up as "(succeeded)" in a comparison with the expected error.
std::string error_text(const tez::Result<Json, tez::CommandError>& r) {
    return r ? std::string("(succeeded)") : tez::command_error_to_string(r.error());
}

// Collects the log records the code under test writes.
class LogCapture {
public:
    // The sink holds a pointer to this object, so the capture must stay in place until its
    // destructor clears the sink. The sink is one global slot: use one capture at a time, since a
    // second would take over from the first and leave none behind.
    LogCapture() {
        tez::log::set_page_sink([this](const std::string& line, int) {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { tez::log::set_page_sink(nullptr); }
    // Returns a copy taken under the lock, so a caller can walk it while other threads still log.
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Goes through lines() without taking the mutex itself: std::mutex is not recursive, and
    // locking it here as well would deadlock.
    std::string all() {
        std::string s;
        for (auto& l : lines()) s += l + "\n";
        return s;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// The libsecret view of what the commands stored, to check the stored form.
const SecretSchema* probe_schema() {
    // With DONT_MATCH_NAME a search compares the attributes alone, so items written under a
    // different schema name are found too. The entry with a null name ends the attribute list. The
    // schema is static because callers get a pointer to it.
    static const SecretSchema s = {"com.korvash.tez-helper.test",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    return &s;
}

// The collection is kept as a D-Bus object path, so that it can be compared with the path of the
// default collection.
struct StoredItem {
    std::string label;
    std::string collection;
};

// Resolves the "default" alias to the collection it stands for, since item paths carry the real
// collection name and not the alias. Without a service it records a test failure and returns an
// empty path.
std::string default_collection_path() {
    GError* e = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
    if (svc == nullptr) {
        ADD_FAILURE() << (e ? e->message : "no service");
        if (e) g_error_free(e);
        return {};
    }
    SecretCollection* c =
        secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e);
    // The lookup can give null without an error when the alias is not assigned, hence the empty
    // path. The text belongs to the proxy, so it is copied into a string before the proxy is
    // released.
    std::string path = c ? g_dbus_proxy_get_object_path(G_DBUS_PROXY(c)) : "";
    if (c) g_object_unref(c);
    if (e) g_error_free(e);
    g_object_unref(svc);
    return path;
}

std::vector<StoredItem> stored_items(const std::string& key) {
    GError* e = nullptr;
    // Without SECRET_SEARCH_ALL the search stops at one match, and a duplicate item would go
    // unseen. The attribute names and values are variadic and need the closing null.
    GList* items = secret_password_search_sync(probe_schema(), SECRET_SEARCH_ALL, nullptr, &e, "service",
                                               "com.korvash.tez-helper", "username", key.c_str(), nullptr);
    // A null list is also the normal answer for no matches, so only the error tells a failed
    // search from an empty one.
    EXPECT_EQ(e, nullptr) << (e ? e->message : "");
    if (e) g_error_free(e);
    std::vector<StoredItem> out;
    for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        gchar* label = secret_item_get_label(item);
        const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        std::string p = path ? path : "";
        // An item's path is its collection's path plus one segment: ".../collection/login/3" is
        // cut at the last slash to ".../collection/login". An empty path stays empty, because
        // rfind then gives npos.
        out.push_back({label ? label : "", p.substr(0, p.rfind('/'))});
        g_free(label);
    }
    g_list_free_full(items, g_object_unref);
    return out;
}

// The session's keyring is one store for every test process: ctest may run
// tests side by side, and these all use the same four keys.
class KeyringLock {
public:
    // Takes an exclusive flock on a file that every test process opens by the same path, and waits
    // until the current holder is done. If the file cannot be opened, fd_ stays -1 and the test
    // goes on without the lock.
    KeyringLock() {
        const char* run = std::getenv("XDG_RUNTIME_DIR");
        const std::string path = std::string(run && *run ? run : "/tmp") + "/tez-keychain-tests.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    // A copy would close the same descriptor a second time and could let go of the lock while the
    // first object still needs it.
    KeyringLock(const KeyringLock&) = delete;
    KeyringLock& operator=(const KeyringLock&) = delete;
    ~KeyringLock() {
        // Closing the descriptor releases the lock, and the kernel does the same when a process
        // dies, so a crashed test does not block the others. The file itself stays for the next
        // process to lock.
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

// Member order matters here. The lock is built before SetUp and outlives TearDown, so both rounds
// of deletes happen while no other process touches the keys.
class KeychainTest : public ::testing::Test {
protected:
    KeyringLock lock;
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
            << "credential tests need the private session of tests/with-session.sh";
        // Clears what an aborted run may have left. It relies on deleting an absent key being a
        // success, which MissingEntryReadsNullAndDeletesCleanly checks.
        for (const auto& k : kAllowed) ASSERT_TRUE(tez::keychain_delete(k).ok());
    }
    void TearDown() override {
        // Results are dropped so that one failing delete does not keep the rest from being tried.
        // GoogleTest also calls this after a fatal failure in SetUp.
        for (const auto& k : kAllowed) (void)tez::keychain_delete(k);
    }
    tez::test::TempDir data;
    // Must be declared after the temporary folder: its path is read here, and destruction in
    // reverse order ends the override before the folder goes.
    tez::test::ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
    fs::path app_dir() const { return data.path() / "com.korvash.tez-helper"; }
};

}  // namespace

TEST(KeychainKeys, OnlyTheFourNamesPassExactly) {
    for (const auto& k : kAllowed) EXPECT_TRUE(tez::keychain::check_key_allowed(k).ok()) << k;
    // These differ from an allowed name by letter case, a space, a missing or extra character, or
    // a separator. The last is 16 bytes long, the 15 of "tez-api-key:dev" plus a NUL, and would
    // pass if names were compared as C strings.
    for (const std::string& bad :
         std::vector<std::string>{"Tez-api-key:live", "tez-api-key:Live", " tez-api-key:live", "tez-api-key:live ",
                                  "TEZ-API-KEY", "tez-api-key:prod", "tez-api-key:liv", "tez-api-key:live\n", "",
                                  "tez_api_key", std::string("tez-api-key:dev\0", 16)}) {
        auto r = tez::keychain::check_key_allowed(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(tez::command_error_to_string(r.error()),
                  "KEYCHAIN_FAILED::credential key not allowed: '" + bad + "'");
    }
}

// The first call breaks both rules and must get the key error; the last has a good key and so
// reaches the empty-value error. These are plain tests without the fixture, so they take no
// keyring lock.
TEST(KeychainKeys, RefusedKeyIsReportedBeforeAnEmptyValueAndNeverReachesTheStore) {
    // No bus is needed: the checks come before any store work.
    EXPECT_EQ(error_text(tez::keychain_set("tez-api-key:Live", "")),
              "KEYCHAIN_FAILED::credential key not allowed: 'tez-api-key:Live'");
    EXPECT_EQ(error_text(tez::keychain_get(" tez-api-key")),
              "KEYCHAIN_FAILED::credential key not allowed: ' tez-api-key'");
    EXPECT_EQ(error_text(tez::keychain_delete("")), "KEYCHAIN_FAILED::credential key not allowed: ''");
    EXPECT_EQ(error_text(tez::keychain_set("tez-api-key:dev", "")), "KEYCHAIN_FAILED::empty value for set");
}

TEST(KeychainKeys, Utf16UnitsCountSurrogatePairsTwice) {
    struct Case {
        std::string s;
        std::size_t units;
    };
    // A character outside the basic plane takes two units, so "a🔑é" counts 1 + 2 + 1 = 4 although
    // it is seven bytes of UTF-8. A NUL inside the string counts as one unit and does not end it.
    for (const auto& c : {Case{"", 0}, Case{"abc", 3}, Case{"é", 1}, Case{"日本", 2}, Case{"🔑", 2}, Case{"a🔑é", 4},
                          Case{std::string("a\0b", 3), 3}}) {
        EXPECT_EQ(tez::keychain::utf16_units(c.s), c.units) << c.s;
    }
}

TEST(StorageStatus, SerializesCompactlyInFieldOrder) {
    // The reply of the secure_storage_status command, as the page receives it.
    struct Case { tez::SecureStorageStatus st; const char* want; };
    // The two mixed cases would catch the flags being swapped. The text is compared whole, so a
    // space or a changed field order fails as well.
    for (const auto& c : {Case{{true, false}, R"({"keychainAvailable":true,"vaultExists":false})"},
                          Case{{false, true}, R"({"keychainAvailable":false,"vaultExists":true})"},
                          Case{{true, true}, R"({"keychainAvailable":true,"vaultExists":true})"},
                          Case{{false, false}, R"({"keychainAvailable":false,"vaultExists":false})"}}) {
        EXPECT_EQ(tez::to_json(c.st).dump(), c.want);
    }
}

TEST_F(KeychainTest, ReadBackGivesExactlyTheBytesStored) {
    // Covers what a store might trim, escape or cut: outer spaces, control characters, joined
    // emoji and an embedded NUL. The last value states its length of 10 because a plain literal
    // would end at the NUL.
    const std::vector<std::string> values = {
        "plain-ascii-key-0123456789",
        "  leading and trailing spaces  ",
        " ",
        "Grüße, naïve café — “quotes”",
        "日本語のキー",
        "🔑🙂 emoji 👩‍💻",
        "tab\tnew\nline\\back\"quote",
        std::string("nul\0inside", 10),
    };
    for (const auto& v : values) {
        // The streamed part is evaluated only if the assertion fails; it then repeats the store to
        // get the error text. Each round overwrites the previous value under the same key.
        ASSERT_TRUE(tez::keychain_set("tez-api-key:staging", v).ok())
            << error_text(tez::keychain_set("tez-api-key:staging", v));
        auto got = tez::keychain_get("tez-api-key:staging");
        ASSERT_TRUE(got.ok()) << error_text(got);
        ASSERT_TRUE(got->is_string());
        EXPECT_EQ(got->get<std::string>(), v);
    }
}

// An absent entry is an answer and not an error: reading gives a successful null, and deleting
// succeeds as well. SetUp has already removed the key, so nothing is stored at this point.
TEST_F(KeychainTest, MissingEntryReadsNullAndDeletesCleanly) {
    auto got = tez::keychain_get("tez-api-key:dev");
    ASSERT_TRUE(got.ok()) << error_text(got);
    EXPECT_TRUE(got->is_null());
    auto del = tez::keychain_delete("tez-api-key:dev");
    ASSERT_TRUE(del.ok()) << error_text(del);
    EXPECT_TRUE(del->is_null());
}

TEST_F(KeychainTest, SetReplacesOneItemPerKeyAndDeleteRemovesIt) {
    ASSERT_TRUE(tez::keychain_set("tez-api-key:live", "first").ok());
    ASSERT_TRUE(tez::keychain_set("tez-api-key:live", "second").ok());
    ASSERT_TRUE(tez::keychain_set("tez-api-key:dev", "other key").ok());

    // Asks libsecret directly, because reading through the command returns one value and would
    // hide a second item left by the second set.
    auto items = stored_items("tez-api-key:live");
    ASSERT_EQ(items.size(), 1u);
    // The label is the key, a dot and the service name. The collection is compared by path, and
    // the check for a non-empty path keeps two failed lookups from passing as equal.
    EXPECT_EQ(items[0].label, "tez-api-key:live.com.korvash.tez-helper");
    EXPECT_EQ(items[0].collection, default_collection_path());
    EXPECT_FALSE(items[0].collection.empty());
    EXPECT_EQ(tez::keychain_get("tez-api-key:live")->get<std::string>(), "second");

    auto del = tez::keychain_delete("tez-api-key:live");
    ASSERT_TRUE(del.ok()) << error_text(del);
    EXPECT_TRUE(del->is_null());
    EXPECT_TRUE(tez::keychain_get("tez-api-key:live")->is_null());
    EXPECT_TRUE(stored_items("tez-api-key:live").empty());
    // The other key shares the service attribute, so its survival shows that the delete matches
    // the username too.
    EXPECT_EQ(tez::keychain_get("tez-api-key:dev")->get<std::string>(), "other key");
}

TEST_F(KeychainTest, ItemStoredByAnotherClientUnderTheSameAttributesIsFound) {
    GError* e = nullptr;
    // Writes the item without the set command and with a label that command would not give, so the
    // read has to find it by service and username.
    ASSERT_TRUE(secret_password_store_sync(probe_schema(), SECRET_COLLECTION_DEFAULT, "from an earlier run",
                                           "earlier-value", nullptr, &e, "service", "com.korvash.tez-helper",
                                           "username", "tez-api-key", nullptr))
        << (e ? e->message : "");
    auto got = tez::keychain_get("tez-api-key");
    ASSERT_TRUE(got.ok()) << error_text(got);
    EXPECT_EQ(got->get<std::string>(), "earlier-value");
}

TEST_F(KeychainTest, CallsFromManyThreadsAtOnceEachSeeTheirOwnKey) {
    // Each call runs its own main context on a pool thread; the first ones race for the set-up.
    std::vector<std::thread> threads;
    // Has one slot per thread and is sized before any thread starts, so the threads write without
    // a lock and the vector never moves.
    std::vector<std::string> failures(kAllowed.size());
    for (std::size_t t = 0; t < kAllowed.size(); ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                const std::string v = kAllowed[t] + " round " + std::to_string(round);
                auto set = tez::keychain_set(kAllowed[t], v);
                auto got = tez::keychain_get(kAllowed[t]);
                // Each value names its key and round, so both another thread's value and a stale
                // one from an earlier round count as a mismatch.
                if (!set.ok() || !got.ok() || !got->is_string() || got->get<std::string>() != v) {
                    failures[t] = kAllowed[t] + " round " + std::to_string(round) + ": " + error_text(set) + " / " +
                                  (got.ok() ? got->dump() : error_text(got));
                    // Leaving early skips the delete below; TearDown removes the entry instead.
                    return;
                }
            }
            if (auto del = tez::keychain_delete(kAllowed[t]); !del.ok()) failures[t] = error_text(del);
        });
    }
    // The slots may be read only after every thread is joined, which also makes their writes
    // visible here.
    for (auto& th : threads) th.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST_F(KeychainTest, ValueLimitIs1280Utf16Units) {
    // The 2560 in the message counts bytes of UTF-16: 1280 units of two bytes each.
    const std::string too_long =
        "KEYCHAIN_FAILED::set 'tez-api-key:dev': Value of 'password encoded as UTF-16' is "
        "longer than the platform limit of 2560 chars";
    struct Case {
        std::string value;
        bool fits;
    };
    // The pairs sit on both sides of the limit: 640 keys make 1280 units and fit, one more "a"
    // makes 1281; 1278 + 2 fits, 1279 + 2 does not. Counting UTF-8 bytes would refuse the "é"
    // case, and counting code points would accept 640 keys plus "a".
    const std::vector<Case> cases = {
        {std::string(1280, 'a'), true},
        {std::string(1281, 'a'), false},
        {repeat("é", 1280), true},  // 2560 bytes of UTF-8, still 1280 units
        {repeat("🔑", 640), true},   // 640 surrogate pairs
        {repeat("🔑", 640) + "a", false},
        {std::string(1278, 'a') + "🔑", true},
        {std::string(1279, 'a') + "🔑", false},
    };
    for (const auto& c : cases) {
        auto r = tez::keychain_set("tez-api-key:dev", c.value);
        if (c.fits) {
            ASSERT_TRUE(r.ok()) << error_text(r);
            // Reads the value back at full length, so a store that cut it short without an error
            // would fail here.
            EXPECT_EQ(tez::keychain_get("tez-api-key:dev")->get<std::string>(), c.value);
        } else {
            EXPECT_EQ(error_text(r), too_long) << c.value.size() << " bytes";
        }
    }
}

TEST_F(KeychainTest, StatusReportsAWorkingStoreAndTheVaultFile) {
    LogCapture log;
    auto st = tez::secure_storage_status();
    EXPECT_TRUE(st.keychainAvailable);
    EXPECT_FALSE(st.vaultExists);

    // A stored live key, even a single space, is read and dropped.
    ASSERT_TRUE(tez::keychain_set("tez-api-key:live", " ").ok());
    fs::create_directories(app_dir());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the status call looks for it.
    std::ofstream(app_dir() / "vault.hold") << "vault";
    st = tez::secure_storage_status();
    EXPECT_TRUE(st.keychainAvailable);
    EXPECT_TRUE(st.vaultExists);

    fs::remove(app_dir() / "vault.hold");
    fs::create_directory(app_dir() / "vault.hold");  // a folder of that name counts too
    EXPECT_TRUE(tez::secure_storage_status().vaultExists);

    // Covers all three status calls: a working store and a usable data folder must leave no log
    // record.
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST_F(KeychainTest, StatusWithoutADataFolderWarnsAndStillProbes) {
    LogCapture log;
    // Both variables are removed, because the data folder could otherwise still be derived from
    // HOME. These overrides sit on top of the fixture's and end before it does.
    tez::test::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    tez::test::ScopedEnv no_home("HOME", std::nullopt);
    auto st = tez::secure_storage_status();
    EXPECT_FALSE(st.vaultExists);
    // The two answers are independent: failing to find the folder gives "no vault" and one
    // warning, but does not skip the probe of the store.
    EXPECT_TRUE(st.keychainAvailable);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_THAT(
        lines[0],
        HasSubstr("[WARN][helper::keychain] app_data_dir unavailable, cannot check for a legacy vault: unknown path"));
}

// Works on two files in a temporary data folder and needs neither the keyring nor its lock.
class StrongholdFilesTest : public ::testing::Test {
protected:
    tez::test::TempDir data;
    tez::test::ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
    fs::path dir() const { return data.path() / "com.korvash.tez-helper"; }
    fs::path vault() const { return dir() / "vault.hold"; }
    fs::path salt() const { return dir() / "salt.txt"; }
    // Creates the app folder on demand. Until the first call the folder does not exist at all,
    // which is a state the removal has to accept.
    void make(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
};

TEST_F(StrongholdFilesTest, RemovesWhicheverFilesThereAreVaultFirst) {
    struct Case {
        bool vault, salt;
    };
    // The case without files comes first on purpose of coverage: the app folder is still missing
    // then, while later rounds find it left behind by the earlier ones.
    for (auto c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        LogCapture log;
        if (c.vault) make(vault());
        if (c.salt) make(salt());
        auto r = tez::delete_stronghold_files();
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_TRUE(r->is_null());
        EXPECT_FALSE(fs::exists(vault()));
        EXPECT_FALSE(fs::exists(salt()));

        // Built in the order vault, then salt, and compared by index, so the test fixes the order
        // of removal and also that an absent file is not logged.
        std::vector<std::string> want;
        if (c.vault) want.push_back("[INFO][helper::keychain] Removed legacy vault file: " + vault().string());
        if (c.salt) want.push_back("[INFO][helper::keychain] Removed legacy vault file: " + salt().string());
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), want.size()) << log.all();
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(want[i]));
    }
}

TEST_F(StrongholdFilesTest, VaultThatCannotBeRemovedStopsBeforeTheSalt) {
    fs::create_directories(vault());  // a folder: unlink refuses it, root or not
    make(salt());
    // The error ends the command at the vault, so the salt is still there afterwards.
    auto r = tez::delete_stronghold_files();
    EXPECT_EQ(error_text(r), "KEYCHAIN_FAILED::remove " + vault().string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(salt()));
    EXPECT_TRUE(fs::is_directory(vault()));
}

TEST_F(StrongholdFilesTest, SaltThatCannotBeRemovedKeepsTheVaultRemovedAndARetryFinishes) {
    make(vault());
    fs::create_directories(salt());
    auto r = tez::delete_stronghold_files();
    EXPECT_EQ(error_text(r), "KEYCHAIN_FAILED::remove " + salt().string() + ": Is a directory (os error 21)");
    // The first removal is not undone when the second fails. The retry then meets a missing vault,
    // which must not count as an error, and goes on to the salt.
    EXPECT_FALSE(fs::exists(vault()));

    fs::remove(salt());
    make(salt());
    r = tez::delete_stronghold_files();
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_FALSE(fs::exists(salt()));
}

TEST_F(StrongholdFilesTest, UnresolvableDataFolderRemovesNothing) {
    tez::test::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    tez::test::ScopedEnv no_home("HOME", std::nullopt);
    // Without a base folder there is no path to look at, and the command reports that instead of
    // passing it off as nothing to remove.
    EXPECT_EQ(error_text(tez::delete_stronghold_files()), "KEYCHAIN_FAILED::app_data_dir: unknown path");
}

TEST_F(KeychainTest, NoValueReachesTheLogFileOrStandardOutput) {
    tez::test::TempDir logs;
    // Opens the log file before any command runs, so that everything they log from here on ends up
    // in it.
    ASSERT_TRUE(tez::log::init_file(logs.path()).ok());
    const std::string secret = "SECRET-MARKER-7f3a9c";
    ::testing::internal::CaptureStdout();
    {
        // Watches the page sink, while the capture of standard output and the log file cover the
        // other two outlets.
        LogCapture page;
        ASSERT_TRUE(tez::keychain_set("tez-api-key:live", secret).ok());
        EXPECT_EQ(tez::keychain_get("tez-api-key:live")->get<std::string>(), secret);
        auto st = tez::secure_storage_status();  // reads the live key
        EXPECT_TRUE(st.keychainAvailable);
        // The marker and 1300 more characters exceed the 1280-unit limit. This call and the next
        // one fail on purpose, since an error text could easily quote the value it refused.
        auto too_long = tez::keychain_set("tez-api-key:live", secret + std::string(1300, 'x'));
        EXPECT_THAT(error_text(too_long), Not(HasSubstr(secret)));
        EXPECT_THAT(error_text(tez::keychain_set("tez-api-key:Live", secret)), Not(HasSubstr(secret)));
        // Something is logged, so the check below looks at a live file.
        tez::log::info("helper", "keychain log check");
        ASSERT_TRUE(tez::keychain_delete("tez-api-key:live").ok());
        EXPECT_THAT(page.all(), Not(HasSubstr(secret)));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Finding the harmless line first proves that the output was really captured; the search for
    // the marker would also pass on empty text.
    EXPECT_THAT(out, HasSubstr("keychain log check"));
    EXPECT_THAT(out, Not(HasSubstr(secret)));

    std::ifstream in(logs.path() / "helper.log");
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_THAT(file.str(), HasSubstr("keychain log check"));
    EXPECT_THAT(file.str(), Not(HasSubstr(secret)));
}
