#pragma once
// The secret store's page commands over opened vaults, by vault path:
// initialize, load_client, create_client, get_store_record, save_store_record,
// remove_store_record, save, destroy. The shell plugin only forwards to this.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "vault/vault.hpp"

namespace tez::vault {

// "vault.hold" in the application's data folder: the file the page opens.
Result<std::filesystem::path> default_vault_file();

struct StoreConfig {
    std::filesystem::path salt_file;
    // The one vault file the page may open ("vault.hold" in the application's data folder).
    std::function<Result<std::filesystem::path>()> vault_file;
    KdfParams kdf = kDefaultKdf;
};

class SecretStore {
public:
    explicit SecretStore(StoreConfig config) : config_(std::move(config)) {}

    [[nodiscard]] static bool knows(std::string_view command);
    // Runs one command with its JSON arguments. Blocks (key derivation, file
    // writes): call it off the main thread.
    Result<nlohmann::ordered_json> run(std::string_view command, const nlohmann::ordered_json& args);

private:
    Result<std::filesystem::path> vault_path(const nlohmann::ordered_json& args) const;
    Result<std::shared_ptr<Vault>> opened(const nlohmann::ordered_json& args) const;
    Result<nlohmann::ordered_json> initialize(const nlohmann::ordered_json& args);

    StoreConfig config_;
    std::mutex open_mu_;  // one initialize at a time
    mutable std::mutex mu_;
    std::map<std::filesystem::path, std::shared_ptr<Vault>> vaults_;
};

}  // namespace tez::vault
