#pragma once
// The credential commands, the secure-storage status and the removal of the
// legacy vault's files. Each runs on the calling worker thread and hands its
// store work to the blocking pool. The credential commands log nothing; the
// status and the vault removal log under "helper::keychain".
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/command_error.hpp"
#include "keychain/credential_store.hpp"
#include "util/result.hpp"

namespace tez {

using Json = nlohmann::ordered_json;

inline constexpr const char* kKeychainLogTarget = "helper::keychain";

// The stored text as a JSON string, or null when there is none.
[[nodiscard]] Result<Json, CommandError> keychain_get(const std::string& key,
                                                      std::chrono::milliseconds limit = keychain::kDefaultTimeout);
// Null on success.
[[nodiscard]] Result<Json, CommandError> keychain_set(const std::string& key, const std::string& value,
                                                      std::chrono::milliseconds limit = keychain::kDefaultTimeout);
// Null on success, also when there was nothing to delete.
[[nodiscard]] Result<Json, CommandError> keychain_delete(const std::string& key,
                                                         std::chrono::milliseconds limit = keychain::kDefaultTimeout);

struct SecureStorageStatus {
    bool keychainAvailable = false;
    bool vaultExists = false;
};

// Never fails: each problem is logged as a warning and turns its flag false.
[[nodiscard]] SecureStorageStatus secure_storage_status(std::chrono::milliseconds limit = keychain::kDefaultTimeout);

// True when the store is usable; false (with a warning) when reading from it
// failed; the error of a failed set-up step otherwise. Blocks.
[[nodiscard]] Result<bool, CommandError> probe_keychain(std::chrono::milliseconds limit = keychain::kDefaultTimeout);

// Starts setting the credential store up on the blocking pool and returns at
// once: the page's first status and key reads then find it ready. A failure is
// kept and reported by those reads, as theirs would have been.
void set_up_credential_store_ahead();

// The command's reply: {"keychainAvailable":…,"vaultExists":…}, in that order.
[[nodiscard]] Json to_json(const SecureStorageStatus& s);

// Removes "vault.hold" (application data folder), then "salt.txt" (local data
// folder); a missing file counts as removed. Null on success.
[[nodiscard]] Result<Json, CommandError> delete_stronghold_files();

}  // namespace tez
