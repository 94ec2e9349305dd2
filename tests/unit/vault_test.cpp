#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "keychain/keychain_commands.hpp"
#include "platform/paths.hpp"
#include "test_dirs.hpp"
#include "vault/store.hpp"
#include "vault/vault.hpp"

namespace fs = std::filesystem;
using namespace tez;
using namespace tez::vault;
using json = nlohmann::ordered_json;
using tez::test::TempDir;

namespace {

// The cheapest Argon2id libsodium allows, so tests stay quick; files record
// their own parameters, so nothing else changes.
constexpr KdfParams kFastKdf{1, 8192};
constexpr const char* kPass = "net.zurazir.zor-erevav";

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
json bytes(const std::string& s) {
    json a = json::array();
    for (unsigned char c : s) a.push_back(c);
    return a;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class SecretStoreTest : public ::testing::Test {
protected:
    SecretStore make_store() {
        return SecretStore(StoreConfig{salt, [this]() -> Result<fs::path> { return vault_file; }, kFastKdf});
    }
    json args(json extra = json::object()) {
        extra["snapshotPath"] = vault_file.string();
        return extra;
    }
    // Runs a command that must succeed.
    json must(SecretStore& s, const char* cmd, json a) {
        auto r = s.run(cmd, a);
        EXPECT_TRUE(r) << cmd << ": " << (r ? "" : r.error());
        return r ? *r : json();
    }
    std::string fails(SecretStore& s, const char* cmd, json a) {
        auto r = s.run(cmd, a);
        EXPECT_FALSE(r) << cmd << " succeeded";
        return r ? std::string() : r.error();
    }
    // The page's opening: load the client, create it when that fails.
    void open_client(SecretStore& s, const char* pass = kPass) {
        must(s, "initialize", args({{"password", pass}}));
        if (!s.run("load_client", args({{"client", "tez-helper"}}))) must(s, "create_client", args({{"client", "tez-helper"}}));
    }

    TempDir home;
    fs::path data_dir = home.path() / "data";    // the application's data folder
    fs::path local_dir = home.path() / "local";  // its local data folder
    fs::path vault_file = data_dir / "vault.hold";
    fs::path salt = local_dir / "salt.txt";
};

}  // namespace

TEST_F(SecretStoreTest, RecordsSurviveSaveAndReopen) {
    {
        auto s = make_store();
        open_client(s);
        must(s, "save_store_record", args({{"client", "tez-helper"}, {"key", "tez-api-key:live"}, {"value", bytes("live-ключ")}}));
        must(s, "save_store_record", args({{"client", "tez-helper"}, {"key", "tez-api-key:dev"}, {"value", bytes("dev")}, {"lifetime", nullptr}}));
        // A removed key is kept as a record with no bytes.
        must(s, "save_store_record", args({{"client", "tez-helper"}, {"key", "tez-api-key"}, {"value", json::array()}}));
        must(s, "save", args());
        must(s, "destroy", args());
        EXPECT_NE(fails(s, "get_store_record", args({{"client", "tez-helper"}, {"key", "tez-api-key:dev"}})).find("not open"),
                  std::string::npos);
    }
    struct stat st{};
    ASSERT_EQ(::stat(vault_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(data_dir), std::vector<std::string>{"vault.hold"});  // no temporary file left
    EXPECT_EQ(read_text(vault_file).find("live-"), std::string::npos);

    auto s = make_store();
    must(s, "initialize", args({{"password", kPass}}));
    must(s, "load_client", args({{"client", "tez-helper"}}));
    auto get = [&](const char* key) { return must(s, "get_store_record", args({{"client", "tez-helper"}, {"key", key}})); };
    EXPECT_EQ(get("tez-api-key:live"), bytes("live-ключ"));
    EXPECT_EQ(get("tez-api-key:dev"), bytes("dev"));
    EXPECT_EQ(get("tez-api-key"), json::array());
    EXPECT_EQ(get("tez-api-key:staging"), nullptr);
    // Keys may also come as byte arrays.
    EXPECT_EQ(must(s, "get_store_record", args({{"client", bytes("tez-helper")}, {"key", bytes("tez-api-key:dev")}})), bytes("dev"));
    EXPECT_EQ(must(s, "remove_store_record", args({{"client", "tez-helper"}, {"key", "tez-api-key:dev"}})), bytes("dev"));
    EXPECT_EQ(get("tez-api-key:dev"), nullptr);
}

TEST_F(SecretStoreTest, WrongPassPhraseIsRefusedAndChangesNothing) {
    {
        auto s = make_store();
        open_client(s);
        must(s, "save_store_record", args({{"client", "tez-helper"}, {"key", "k"}, {"value", bytes("v")}}));
        must(s, "save", args());
    }
    const auto before = read_text(vault_file);
    const auto salt_before = read_text(salt);
    auto s = make_store();
    auto e = fails(s, "initialize", args({{"password", "another pass phrase"}}));
    EXPECT_NE(e.find("wrong pass phrase or damaged file"), std::string::npos) << e;
    EXPECT_NE(e.find(vault_file.string()), std::string::npos) << e;
    EXPECT_NE(fails(s, "load_client", args({{"client", "tez-helper"}})).find("not open"), std::string::npos);
    EXPECT_EQ(read_text(vault_file), before);
    EXPECT_EQ(read_text(salt), salt_before);
    open_client(s);  // the right one still opens it
}

TEST_F(SecretStoreTest, DamagedVaultIsRefusedWithAClearError) {
    {
        auto s = make_store();
        open_client(s);
        must(s, "save_store_record", args({{"client", "tez-helper"}, {"key", "k"}, {"value", bytes("secret value")}}));
        must(s, "save", args());
    }
    const auto good = read_text(vault_file);
    struct Case { const char* name; std::string file; const char* want; };
    auto with = [&](std::size_t at, char x) {
        auto f = good;
        f[at] ^= x;
        return f;
    };
    for (const auto& c : {Case{"ciphertext bit", with(good.size() - 20, 1), "wrong pass phrase or damaged file"},
                          Case{"tag bit", with(good.size() - 1, 0x40), "wrong pass phrase or damaged file"},
                          Case{"nonce bit", with(30, 1), "wrong pass phrase or damaged file"},
                          Case{"magic", with(0, 1), "not a vault file"},
                          Case{"version", with(8, 2), "unsupported format version 3"},
                          Case{"cipher id", with(11, 7), "unsupported algorithms"},
                          Case{"memory limit", with(23, 0x10), "out of range"},
                          Case{"truncated", good.substr(0, 50), "truncated"},
                          Case{"empty", std::string(), "not a vault file"},
                          Case{"other file", std::string("{\"path\":\"x\"}"), "not a vault file"}}) {
        write_text(vault_file, c.file);
        auto s = make_store();
        auto e = fails(s, "initialize", args({{"password", kPass}}));
        EXPECT_NE(e.find(c.want), std::string::npos) << c.name << ": " << e;
        EXPECT_EQ(read_text(vault_file), c.file) << c.name;
    }
}

TEST_F(SecretStoreTest, SaltFileComesOnlyWhenAKeyIsFirstNeeded) {
    auto s = make_store();
    EXPECT_FALSE(fs::exists(local_dir));
    fails(s, "load_client", args({{"client", "tez-helper"}}));
    fails(s, "save", args());
    EXPECT_FALSE(fs::exists(salt));

    must(s, "initialize", args({{"password", kPass}}));
    ASSERT_TRUE(fs::exists(salt));
    EXPECT_EQ(fs::file_size(salt), 32u);
    EXPECT_FALSE(fs::exists(vault_file));  // written by the first save only
    EXPECT_EQ(names_in(local_dir), std::vector<std::string>{"salt.txt"});
    const auto first = read_text(salt);
    must(s, "create_client", args({{"client", "tez-helper"}}));
    must(s, "save", args());

    auto again = make_store();
    open_client(again);
    EXPECT_EQ(read_text(salt), first);

    // Two stores never share a salt.
    TempDir other;
    SecretStore s2(StoreConfig{other.path() / "salt.txt", [&]() -> Result<fs::path> { return other.path() / "vault.hold"; }, kFastKdf});
    ASSERT_TRUE(s2.run("initialize", {{"snapshotPath", (other.path() / "vault.hold").string()}, {"password", kPass}}));
    EXPECT_NE(read_text(other.path() / "salt.txt"), first);
}

TEST_F(SecretStoreTest, BadOrMissingSaltLosesNothing) {
    {
        auto s = make_store();
        open_client(s);
        must(s, "save", args());
    }
    const auto vault_bytes = read_text(vault_file);
    write_text(salt, "short");
    auto s = make_store();
    EXPECT_NE(fails(s, "initialize", args({{"password", kPass}})).find("5 bytes, expected 32"), std::string::npos);
    EXPECT_EQ(read_text(salt), "short");

    // Beside an existing vault a missing salt is not made anew: that vault could never be read again.
    fs::remove(salt);
    EXPECT_NE(fails(s, "initialize", args({{"password", kPass}})).find("is missing"), std::string::npos);
    EXPECT_FALSE(fs::exists(salt));
    EXPECT_EQ(read_text(vault_file), vault_bytes);
}

TEST_F(SecretStoreTest, ClientsAndArgumentsAreChecked) {
    auto s = make_store();
    EXPECT_NE(fails(s, "initialize", args()).find("password"), std::string::npos);
    must(s, "initialize", args({{"password", kPass}}));
    EXPECT_NE(fails(s, "load_client", args({{"client", "tez-helper"}})).find("not found"), std::string::npos);
    EXPECT_NE(fails(s, "get_store_record", args({{"client", "tez-helper"}, {"key", "k"}})).find("not loaded"), std::string::npos);
    must(s, "create_client", args({{"client", "tez-helper"}}));
    must(s, "save_store_record", args({{"client", "tez-helper"}, {"key", "k"}, {"value", bytes("v")}}));
    // Creating it again would drop its records.
    EXPECT_NE(fails(s, "create_client", args({{"client", "tez-helper"}})).find("already exists"), std::string::npos);
    EXPECT_EQ(must(s, "get_store_record", args({{"client", "tez-helper"}, {"key", "k"}})), bytes("v"));

    for (const auto& bad : {json{{"client", "tez-helper"}, {"key", "k"}},
                            json{{"client", "tez-helper"}, {"key", "k"}, {"value", "text"}},
                            json{{"client", "tez-helper"}, {"key", "k"}, {"value", json{1, 256}}},
                            json{{"client", "tez-helper"}, {"key", "k"}, {"value", json{-1}}},
                            json{{"client", "tez-helper"}, {"key", 5}, {"value", json{1}}},
                            json{{"client", "tez-helper"}, {"key", "k"}, {"value", json{1}}, {"lifetime", {{"secs", 5}}}}})
        fails(s, "save_store_record", args(bad));
    EXPECT_EQ(must(s, "get_store_record", args({{"client", "tez-helper"}, {"key", "k"}})), bytes("v"));

    // Opening again with the same pass phrase keeps unsaved records; another is refused.
    must(s, "initialize", args({{"password", kPass}}));
    EXPECT_EQ(must(s, "get_store_record", args({{"client", "tez-helper"}, {"key", "k"}})), bytes("v"));
    EXPECT_NE(fails(s, "initialize", args({{"password", "other"}})).find("wrong pass phrase"), std::string::npos);
}

TEST_F(SecretStoreTest, OnlyTheOneVaultFileIsAccepted) {
    auto s = make_store();
    write_text(home.path() / "settings.json", "{}");
    for (const auto& p : {(data_dir / "settings.json").string(), (home.path() / "vault.hold").string(),
                          (data_dir / "sub" / ".." / ".." / "vault.hold").string(), std::string("vault.hold"),
                          std::string()}) {
        auto e = fails(s, "initialize", {{"snapshotPath", p}, {"password", kPass}});
        EXPECT_NE(e.find("not allowed"), std::string::npos) << p << ": " << e;
    }
    EXPECT_FALSE(fs::exists(salt));
    // The same file, spelt another way, is the same vault.
    must(s, "initialize", {{"snapshotPath", (data_dir / "." / "x" / ".." / "vault.hold").string()}, {"password", kPass}});
    EXPECT_EQ(read_text(home.path() / "settings.json"), "{}");
    fs::create_directories(data_dir);
    fs::create_directory_symlink(data_dir, home.path() / "link");
    must(s, "initialize", {{"snapshotPath", (home.path() / "link" / "vault.hold").string()}, {"password", kPass}});
}

TEST(VaultFile, SealsUnderAFreshNonceAndRecordsItsParameters) {
    TempDir dir;
    Salt salt{};
    salt[0] = 7;
    auto key = derive_key(kPass, salt, kFastKdf);
    ASSERT_TRUE(key) << key.error();
    VaultData data;
    data.clients["c"]["k"] = SecureBytes{1, 2, 3};
    data.clients["empty"];
    auto a = seal_vault(data, *key, kFastKdf);
    auto b = seal_vault(data, *key, kFastKdf);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    auto p = read_vault_params(*a);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->opslimit, kFastKdf.opslimit);
    EXPECT_EQ(p->memlimit, kFastKdf.memlimit);
    auto back = open_vault(*b, *key);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->clients.size(), 2u);
    EXPECT_EQ(back->clients["c"]["k"], (SecureBytes{1, 2, 3}));
    EXPECT_TRUE(back->clients["empty"].empty());

    // The key depends on every byte of the salt, not only on libsodium's 16.
    Salt other = salt;
    other[31] ^= 1;
    auto key2 = derive_key(kPass, other, kFastKdf);
    ASSERT_TRUE(key2);
    EXPECT_FALSE(key2->equals(*key));
    EXPECT_FALSE(open_vault(*a, *key2));
    auto same = derive_key(kPass, salt, kFastKdf);
    EXPECT_TRUE(same->equals(*key));
}

// The host's vault removal and the secret store agree on the two files.
TEST(SecretStoreFiles, RemovedByDeleteStrongholdFiles) {
    TempDir home;
    test::ScopedEnv xdg("XDG_DATA_HOME", (home.path() / "share").string());
    auto local = paths::resolve(paths::Dir::AppLocalData);
    auto vault_file = default_vault_file();
    ASSERT_TRUE(local && vault_file);
    const auto salt = *local / "salt.txt";  // as the setup handler registers it
    auto open_and_save = [&] {
        SecretStore s(StoreConfig{salt, default_vault_file, kFastKdf});
        const json a{{"snapshotPath", vault_file->string()}, {"client", "tez-helper"}};
        ASSERT_TRUE(s.run("initialize", {{"snapshotPath", vault_file->string()}, {"password", kPass}}));
        if (!s.run("load_client", a)) {
            ASSERT_TRUE(s.run("create_client", a));
        }
        ASSERT_TRUE(s.run("save_store_record", {{"snapshotPath", vault_file->string()}, {"client", "tez-helper"},
                                                {"key", "tez-api-key:live"}, {"value", bytes("k")}}));
        ASSERT_TRUE(s.run("save", a));
    };
    open_and_save();
    ASSERT_TRUE(fs::exists(*vault_file));
    ASSERT_TRUE(fs::exists(salt));

    auto r = delete_stronghold_files();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(fs::exists(*vault_file));
    EXPECT_FALSE(fs::exists(salt));

    // Afterwards a vault starts afresh, with a new salt.
    open_and_save();
    EXPECT_TRUE(fs::exists(salt));
}
