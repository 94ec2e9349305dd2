#pragma once
// The encrypted secret store: one file of named clients, each a key-value store
// of byte records, sealed with XChaCha20-Poly1305 under a key that Argon2id
// derives from a pass phrase and the salt file (format in docs/vault.md).
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "vault/guarded.hpp"

namespace tez::vault {

inline constexpr std::size_t kSaltBytes = 32;
using Salt = std::array<std::uint8_t, kSaltBytes>;

struct KdfParams {
    std::uint32_t opslimit;
    std::uint64_t memlimit;  // bytes
};
// RFC 9106's second recommended Argon2id setting: t = 3, m = 64 MiB.
inline constexpr KdfParams kDefaultKdf{3, 64ull << 20};

using Records = std::map<std::string, SecureBytes>;
struct VaultData {
    std::map<std::string, Records> clients;
};

// Reads the salt file; fails when it is missing or not exactly 32 bytes.
Result<Salt> read_salt(const std::filesystem::path& path);
// Reads the salt file, creating it (and its folder) with random bytes when missing.
Result<Salt> read_or_create_salt(const std::filesystem::path& path);

Result<GuardedKey> derive_key(std::string_view passphrase, const Salt& salt, KdfParams params);

// The whole file for `data`, sealed with `key` under a fresh nonce.
Result<std::vector<std::uint8_t>> seal_vault(const VaultData& data, const GuardedKey& key, KdfParams params);
// The key derivation parameters recorded in a vault file's header.
Result<KdfParams> read_vault_params(std::span<const std::uint8_t> file);
Result<VaultData> open_vault(std::span<const std::uint8_t> file, const GuardedKey& key);

// Writes `bytes` to a temporary file beside `path`, syncs it and renames it
// over `path`. The folder is created when missing.
Status write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// One opened vault file. Safe to use from several threads.
class Vault {
public:
    // Opens `file` with `passphrase`; a missing file gives an empty vault that
    // the first save writes. A key is needed either way, so the salt file is
    // created here when missing, but never beside an existing vault (its old
    // salt would be lost for good).
    static Result<std::unique_ptr<Vault>> open(const std::filesystem::path& file, std::string_view passphrase,
                                               const std::filesystem::path& salt_file, KdfParams new_params = kDefaultKdf);

    [[nodiscard]] const std::filesystem::path& path() const { return file_; }
    // True when `passphrase` gives this vault's key.
    Result<bool> has_passphrase(std::string_view passphrase) const;

    Status load_client(const std::string& client);
    Status create_client(const std::string& client);
    Result<std::optional<SecureBytes>> get_record(const std::string& client, const std::string& key) const;
    Status put_record(const std::string& client, const std::string& key, SecureBytes value);
    Result<std::optional<SecureBytes>> remove_record(const std::string& client, const std::string& key);
    // Writes the whole vault to its file.
    Status save();

private:
    Vault(std::filesystem::path file, std::filesystem::path salt_file, KdfParams params, GuardedKey key, VaultData data)
        : file_(std::move(file)), salt_file_(std::move(salt_file)), params_(params), key_(std::move(key)),
          data_(std::move(data)) {}
    Status check_loaded(const std::string& client) const;

    const std::filesystem::path file_;
    const std::filesystem::path salt_file_;
    const KdfParams params_;
    mutable std::mutex mu_;  // also serialises every use of key_
    GuardedKey key_;
    VaultData data_;
    std::set<std::string> loaded_;
};

}  // namespace tez::vault
