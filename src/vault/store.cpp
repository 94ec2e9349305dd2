#include "vault/store.hpp"

#include <array>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/paths.hpp"

namespace tez::vault {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kTarget = "helper::vault";
constexpr std::array kCommands{"initialize",       "destroy",          "save",
                               "load_client",      "create_client",    "get_store_record",
                               "save_store_record", "remove_store_record"};

Result<std::string> text_arg(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return err(fmt::format("missing argument '{}'", name));
    if (it->is_string()) return it->get<std::string>();
    return err(fmt::format("argument '{}' must be a string", name));
}

// Client names and record keys come as text or as an array of bytes.
Result<std::string> name_arg(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it != args.end() && it->is_array()) {
        std::string s;
        for (const auto& b : *it) {
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
                return err(fmt::format("argument '{}' must be a string or an array of bytes", name));
            s.push_back(static_cast<char>(b.get<std::uint64_t>()));
        }
        return s;
    }
    return text_arg(args, name);
}

Result<SecureBytes> bytes_arg(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || !it->is_array()) return err(fmt::format("argument '{}' must be an array of bytes", name));
    SecureBytes out;
    out.reserve(it->size());
    for (const auto& b : *it) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
            return err(fmt::format("argument '{}' must be an array of bytes", name));
        out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return out;
}

Json bytes_json(const std::optional<SecureBytes>& v) {
    if (!v) return nullptr;
    Json a = Json::array();
    for (auto b : *v) a.push_back(b);
    return a;
}

}  // namespace

Result<fs::path> default_vault_file() {
    auto dir = paths::resolve(paths::Dir::AppData);
    if (!dir) return err(dir.error());
    return *dir / "vault.hold";
}

bool SecretStore::knows(std::string_view command) {
    for (auto c : kCommands)
        if (command == c) return true;
    return false;
}

Result<fs::path> SecretStore::vault_path(const Json& args) const {
    auto given = text_arg(args, "snapshotPath");
    if (!given) return err(given.error());
    if (given->find('\0') != std::string::npos) return err(std::string("vault path contains a NUL character"));
    auto allowed = config_.vault_file();
    if (!allowed) return err("vault location: " + allowed.error());
    // The page names the file; only the one vault file is accepted, so a call
    // cannot overwrite another file with vault bytes.
    const fs::path p = fs::path(*given).lexically_normal();
    if (p == allowed->lexically_normal()) return *allowed;
    // The same file reached through a symbolic link is still the vault.
    std::error_code e1, e2;
    const auto a = fs::weakly_canonical(p, e1), b = fs::weakly_canonical(*allowed, e2);
    if (!e1 && !e2 && p.is_absolute() && a == b) return *allowed;
    return err(fmt::format("vault path not allowed: {}", *given));
}

Result<std::shared_ptr<Vault>> SecretStore::opened(const Json& args) const {
    auto path = vault_path(args);
    if (!path) return err(path.error());
    std::lock_guard lock(mu_);
    auto it = vaults_.find(*path);
    if (it == vaults_.end()) return err(fmt::format("vault {} is not open", path->string()));
    return it->second;
}

Result<Json> SecretStore::initialize(const Json& args) {
    auto path = vault_path(args);
    if (!path) return err(path.error());
    auto pass = text_arg(args, "password");
    if (!pass) return err(pass.error());
    std::lock_guard open_lock(open_mu_);
    std::shared_ptr<Vault> existing;
    {
        std::lock_guard lock(mu_);
        if (auto it = vaults_.find(*path); it != vaults_.end()) existing = it->second;
    }
    if (existing) {
        // Open already: keep its unsaved state, but only for the same pass phrase.
        auto same = existing->has_passphrase(*pass);
        secure_zero(pass->data(), pass->size());
        if (!same) return err(same.error());
        if (!*same) return err(fmt::format("vault {}: cannot decrypt: wrong pass phrase", path->string()));
        return Json(nullptr);
    }
    auto v = Vault::open(*path, *pass, config_.salt_file, config_.kdf);
    secure_zero(pass->data(), pass->size());
    if (!v) return err(v.error());
    std::lock_guard lock(mu_);
    vaults_[*path] = std::move(*v);
    log::debug(kTarget, "Vault opened: {}", path->string());
    return Json(nullptr);
}

Result<Json> SecretStore::run(std::string_view command, const Json& in) {
    static const Json kEmpty = Json::object();
    const Json& args = in.is_object() ? in : kEmpty;
    if (command == "initialize") return initialize(args);
    if (command == "destroy") {
        auto path = vault_path(args);
        if (!path) return err(path.error());
        std::lock_guard lock(mu_);
        vaults_.erase(*path);  // the key is freed with the last user of the vault
        return Json(nullptr);
    }
    if (!knows(command)) return err(fmt::format("unknown command {}", command));

    auto v = opened(args);
    if (!v) return err(v.error());
    auto& vault = **v;
    if (command == "save") {
        if (auto ok = vault.save(); !ok) return err(ok.error());
        return Json(nullptr);
    }
    auto client = name_arg(args, "client");
    if (!client) return err(client.error());
    if (command == "load_client") {
        if (auto ok = vault.load_client(*client); !ok) return err(ok.error());
        return Json(nullptr);
    }
    if (command == "create_client") {
        if (auto ok = vault.create_client(*client); !ok) return err(ok.error());
        return Json(nullptr);
    }
    auto key = name_arg(args, "key");
    if (!key) return err(key.error());
    if (command == "get_store_record") {
        auto r = vault.get_record(*client, *key);
        if (!r) return err(r.error());
        return bytes_json(*r);
    }
    if (command == "remove_store_record") {
        auto r = vault.remove_record(*client, *key);
        if (!r) return err(r.error());
        return bytes_json(*r);
    }
    // save_store_record
    if (auto l = args.find("lifetime"); l != args.end() && !l->is_null())
        return err("records with a lifetime are not supported");
    auto value = bytes_arg(args, "value");
    if (!value) return err(value.error());
    if (auto ok = vault.put_record(*client, *key, std::move(*value)); !ok) return err(ok.error());
    return Json(nullptr);
}

}  // namespace tez::vault
