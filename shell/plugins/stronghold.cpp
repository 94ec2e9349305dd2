#include "shell/plugins/stronghold.hpp"

#include <memory>

#include "runtime/runtime.hpp"
#include "vault/store.hpp"

namespace tez::shell::plugins {

Plugin stronghold_plugin(std::filesystem::path salt_path) {
    vault::StoreConfig cfg;
    cfg.salt_file = std::move(salt_path);
    cfg.vault_file = vault::default_vault_file;
    auto store = std::make_shared<vault::SecretStore>(std::move(cfg));

    Plugin p;
    p.name = "stronghold";
    p.handle = [store](PluginCall& call) {
        if (!vault::SecretStore::knows(call.command)) return false;
        // Key derivation and file writes block: off the main thread.
        rt::submit_blocking([store, command = call.command, args = call.args(), reply = call.reply] {
            auto r = store->run(command, args);
            reply(r ? CommandReply::success(std::move(*r)) : CommandReply::failure(r.error()));
        });
        return true;
    };
    return p;
}

}  // namespace tez::shell::plugins
