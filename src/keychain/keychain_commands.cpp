#include "keychain/keychain_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "runtime/runtime.hpp"
#include "util/files.hpp"

namespace tez {
namespace {

namespace fs = std::filesystem;
using keychain::SecretText;

constexpr const char* kProbeKey = "tez-api-key:live";

Err<CommandError> fail(std::string message) {
    return Err<CommandError>{command_error(ErrorCode::KEYCHAIN_FAILED, std::move(message))};
}

// Awaits a blocking task; a task that threw or was dropped becomes "task join: {}".
template <class R>
R join(std::future<R> fut) {
    try {
        return fut.get();
    } catch (const std::future_error&) {
        return R(fail("task join: blocking task was cancelled"));
    } catch (const std::exception& e) {
        return R(fail(fmt::format("task join: blocking task panicked with message \"{}\"", e.what())));
    } catch (...) {
        return R(fail("task join: blocking task panicked"));
    }
}

}  // namespace

Result<Json, CommandError> keychain_get(const std::string& key, std::chrono::milliseconds limit) {
    if (auto ok = keychain::check_key_allowed(key); !ok) return Err<CommandError>{std::move(ok.error())};
    auto r = join(rt::spawn_blocking([k = key, limit] { return keychain::credential_get_task(k, limit); }));
    if (!r) return Err<CommandError>{std::move(r.error())};
    if (!r->has_value()) return Json(nullptr);
    // Built straight from the stored bytes, so no other copy is left to wipe.
    return Json((*r)->view());
}

Result<Json, CommandError> keychain_set(const std::string& key, const std::string& value,
                                        std::chrono::milliseconds limit) {
    if (auto ok = keychain::check_key_allowed(key); !ok) return Err<CommandError>{std::move(ok.error())};
    if (value.empty()) return Err<CommandError>{command_error_text(ErrorCode::KEYCHAIN_FAILED, "empty value for set")};
    auto r = join(rt::spawn_blocking(
        [k = key, v = SecretText(value), limit] { return keychain::credential_set_task(k, v, limit); }));
    if (!r) return Err<CommandError>{std::move(r.error())};
    return Json(nullptr);
}

Result<Json, CommandError> keychain_delete(const std::string& key, std::chrono::milliseconds limit) {
    if (auto ok = keychain::check_key_allowed(key); !ok) return Err<CommandError>{std::move(ok.error())};
    auto r = join(rt::spawn_blocking([k = key, limit] { return keychain::credential_delete_task(k, limit); }));
    if (!r) return Err<CommandError>{std::move(r.error())};
    return Json(nullptr);
}

Result<bool, CommandError> probe_keychain(std::chrono::milliseconds limit) {
    const keychain::Deadline d(limit);
    if (auto s = keychain::ensure_credential_store(d); !s) return Err<CommandError>{std::move(s.error())};
    auto entry = keychain::credential_entry(kProbeKey);
    if (!entry) return Err<CommandError>{std::move(entry.error())};
    // Without a default collection every lookup says "no entry", which would
    // pass a store that cannot keep anything.
    if (auto c = keychain::check_default_collection(d); !c) {
        log::warn(kKeychainLogTarget, "Keychain probe failed: {}", c.error());
        return false;
    }
    auto read = keychain::read_secret(*entry, d);  // a value found is dropped (and wiped) unread
    if (!read) {
        log::warn(kKeychainLogTarget, "Keychain probe failed: {}", read.error());
        return false;
    }
    return true;
}

void set_up_credential_store_ahead() {
    rt::submit_blocking([] { (void)keychain::ensure_credential_store(keychain::Deadline(keychain::kDefaultTimeout)); });
}

Json to_json(const SecureStorageStatus& s) {
    // Members keep this order in the reply.
    return Json{{"keychainAvailable", s.keychainAvailable}, {"vaultExists", s.vaultExists}};
}

SecureStorageStatus secure_storage_status(std::chrono::milliseconds limit) {
    SecureStorageStatus st;
    if (auto dir = paths::resolve(paths::Dir::AppData)) {
        struct stat sb {};
        st.vaultExists = ::stat((*dir / "vault.hold").c_str(), &sb) == 0;
    } else {
        log::warn(kKeychainLogTarget, "app_data_dir unavailable, cannot check for a legacy vault: {}", dir.error());
    }
    auto probe = join(rt::spawn_blocking([limit] { return probe_keychain(limit); }));
    if (probe)
        st.keychainAvailable = *probe;
    else
        log::warn(kKeychainLogTarget, "Keychain unavailable: {}", command_error_to_string(std::move(probe.error())));
    return st;
}

Result<Json, CommandError> delete_stronghold_files() {
    auto data = paths::resolve(paths::Dir::AppData);
    if (!data) return fail(fmt::format("app_data_dir: {}", data.error()));
    const fs::path vault = *data / "vault.hold";
    auto local = paths::resolve(paths::Dir::AppLocalData);
    if (!local) return fail(fmt::format("app_local_data_dir: {}", local.error()));
    const fs::path salt = *local / "salt.txt";

    for (const fs::path* p : {&vault, &salt}) {
        // unlink, not remove: a folder of that name is not the vault's file and stays.
        if (::unlink(p->c_str()) == 0) {
            log::info(kKeychainLogTarget, "Removed legacy vault file: {}", p->string());
            continue;
        }
        const int e = errno;
        if (e == ENOENT) continue;
        return fail(fmt::format("remove {}: {}", p->string(), os_error_text(e)));
    }
    return Json(nullptr);
}

}  // namespace tez
