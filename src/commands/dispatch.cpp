/*
 * Turns a named request from the page into one call of a host command. The name picks a row from a
 * table, the row's keys are read out of the payload as strings, and the row's body runs with them;
 * its value, its error or a standard exception it throws becomes the reply. Sync rows finish,
 * reply included, before the dispatcher returns, while async rows take the request along into a
 * worker task. An unknown name sends no reply and is reported only by the false return.
 */
#include "commands/dispatch.hpp"

#include <exception>
#include <memory>

#include <fmt/format.h>

#include "commands/data_dir_commands.hpp"
#include "commands/path_commands.hpp"
#include "commands/transfer_commands.hpp"
#include "keychain/keychain_commands.hpp"
#include "runtime/runtime.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace tez {

namespace {

// None becomes JSON null in a successful reply, so the page can tell "no folder set" or "picker
// cancelled" from a failure.
Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Result<Json, std::string> null_or_error(const Status& st) {
    if (!st) return err(st.error());
    return Json(nullptr);
}

// One row per host command: {name, kind, payload keys in the order they are
// taken, body}. Names match exactly. Sync bodies run on the calling (main)
// thread inside the dispatcher; async bodies run as one task on the worker
// pool, which also takes their arguments, and their return value is the one
// reply. A new command is one more line, e.g. for a coded command
//   {"keychain_get", K::Async, {"key"}, [](AppHandle&, Args a) { return coded(keychain_get(a[0])); }},
std::vector<CommandRow> build_table() {
    using K = CommandKind;
    using Args = const std::vector<std::string>&;
    // The bodies index their arguments without a check, so a row's key list and its `a[n]` must
    // change together: for upload_file, `a[3]` is "filename" because that is the fourth key.
    return {
        {"get_data_dir", K::Sync, {}, [](AppHandle& app, Args) -> Result<Json, std::string> {
             return text_or_null(get_data_dir(app));
         }},
        {"configure_data_dir", K::Sync, {"path"}, [](AppHandle& app, Args a) -> Result<Json, std::string> {
             auto r = configure_data_dir(app, a[0]);
             if (!r) return err(r.error());
             return Json(*r);
         }},
        {"choose_data_dir", K::Async, {}, [](AppHandle& app, Args) -> Result<Json, std::string> {
             // Must stay Async: the call blocks until the picker answers, and the picker is
             // started on the main thread, which a Sync row would be holding.
             auto r = choose_data_dir(app);
             if (!r) return err(r.error());
             return text_or_null(*r);
         }},
        {"open_data_path", K::Sync, {"path"}, [](AppHandle& app, Args a) -> Result<Json, std::string> {
             return null_or_error(open_data_path(app, a[0]));
         }},
        {"reveal_data_path", K::Sync, {"path"}, [](AppHandle& app, Args a) -> Result<Json, std::string> {
             return null_or_error(reveal_data_path(app, a[0]));
         }},
        {"is_office_locked", K::Sync, {"path"}, [](AppHandle& app, Args a) -> Result<Json, std::string> {
             auto r = is_office_locked(app, a[0]);
             if (!r) return err(r.error());
             return Json(*r);
         }},
        {"download_file", K::Async, {"url", "authToken", "destDir"},
         [](AppHandle& app, Args a) { return coded(download_file(app, a[0], a[1], a[2])); }},
        {"upload_file", K::Async, {"url", "authToken", "localPath", "filename", "mimetype"},
         [](AppHandle& app, Args a) { return coded(upload_file(app, a[0], a[1], a[2], a[3], a[4])); }},
        {"download_and_extract_zip", K::Async, {"url", "authToken", "destDir"},
         [](AppHandle& app, Args a) { return coded(download_and_extract_zip(app, a[0], a[1], a[2])); }},
        {"secure_storage_status", K::Async, {}, [](AppHandle&, Args) -> Result<Json, std::string> {
             return to_json(secure_storage_status());
         }},
        {"delete_stronghold_files", K::Async, {}, [](AppHandle&, Args) { return coded(delete_stronghold_files()); }},
        {"keychain_get", K::Async, {"key"}, [](AppHandle&, Args a) { return coded(keychain_get(a[0])); }},
        {"keychain_set", K::Async, {"key", "value"}, [](AppHandle&, Args a) { return coded(keychain_set(a[0], a[1])); }},
        {"keychain_delete", K::Async, {"key"}, [](AppHandle&, Args a) { return coded(keychain_delete(a[0])); }},
    };
}

// The pointer leads into `table` itself, so it is good only while that vector lives unchanged.
// With two rows of one name the first wins.
const CommandRow* find_row(const std::vector<CommandRow>& table, std::string_view name) {
    for (const auto& row : table)
        if (row.name == name) return &row;
    return nullptr;
}

// Takes the row's arguments and runs its body; the result is the one reply.
CommandReply run_row(const CommandRow& row, const CommandRequest& req) {
    if (req.app == nullptr) return CommandReply::failure(fmt::format("command {} has no application handle", row.name));
    std::vector<std::string> args;
    args.reserve(row.keys.size());
    // The first bad argument ends the command before its body runs. Payload keys the row doesn't
    // list are ignored, and a row without keys never looks at the payload.
    for (auto key : row.keys) {
        auto a = command_arg(row.name, key, req.payload);
        if (!a) return CommandReply::failure(a.error());
        args.push_back(std::move(*a));
    }
    // A body that throws still gets its one reply.
    try {
        auto r = row.body(*req.app, args);
        if (!r) return CommandReply::failure(std::move(r.error()));
        return CommandReply::success(std::move(*r));
    } catch (const std::exception& e) {
        return CommandReply::failure(command_threw(row.name, e.what()));
    }
}

// A request with no reply sender still runs its command; only the result is dropped.
void send(const ReplySender& reply, CommandReply r) {
    if (reply) reply(std::move(r));
}

}  // namespace

// Built on the first call and kept until the program exits, so async tasks may hold pointers to
// its rows.
const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> table = build_table();
    return table;
}

// Strings only, with no conversion: `{"path": 5}` fails with a type error, while `{"path": ""}`
// passes and is left for the command to judge.
Result<std::string> command_arg(std::string_view command, std::string_view key, const Payload& payload) {
    auto fail = [&](const std::string& cause) {
        return Result<std::string>(err(invalid_args_text(command, key, cause)));
    };
    // Has to come before `std::get<Json>`, which throws when the payload holds bytes.
    if (std::holds_alternative<Bytes>(payload))
        return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                                key));
    const Json& v = std::get<Json>(payload);
    if (!v.is_object()) return fail(fmt::format("command {} missing required key {}", command, key));
    auto it = v.find(key);
    if (it == v.end()) return fail(fmt::format("command {} missing required key {}", command, key));
    // A key present with a null value ends here as a wrong type, not as a missing key.
    if (!it->is_string()) return fail(json_text::invalid_type(*it, "a string"));
    return it->get<std::string>();
}

bool dispatch_command(CommandRequest req) { return dispatch_with(command_table(), std::move(req)); }

// True means that a row took the request, not that the command succeeded; failures travel in the
// reply.
bool dispatch_with(const std::vector<CommandRow>& table, CommandRequest req) {
    const CommandRow* row = find_row(table, req.name);
    if (row == nullptr) return false;
    if (row->kind == CommandKind::Sync) {
        send(req.reply, run_row(*row, req));
        return true;
    }
    // The task can outlive this call, so it shares ownership of the moved request. The row is held
    // by bare pointer, so a caller passing its own table must keep it alive and unchanged until
    // its async commands end.
    auto owned = std::make_shared<CommandRequest>(std::move(req));
    rt::spawn([row, owned] { send(owned->reply, run_row(*row, *owned)); });
    return true;
}

}  // namespace tez
