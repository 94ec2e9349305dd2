// The page's file-system plugin: the operations of src/fs behind the call's
// path scopes, run on the blocking pool; watches live as resources.
#include <glib.h>

#include <memory>

#include "data_dir/resolve.hpp"
#include "fs/fs_ops.hpp"
#include "fs/watcher.hpp"
#include "runtime/runtime.hpp"
#include "util/base64.hpp"
#include "shell/plugins/call_args.hpp"
#include "shell/plugins/command_table.hpp"
#include "shell/plugins/factories.hpp"

namespace tez::shell::plugins {
namespace {

namespace fs = std::filesystem;
constexpr const char* kWatchKind = "fs-watch";

using Watches = std::vector<std::unique_ptr<fsops::Watch>>;

// Runs `body` on the blocking pool and replies with what it returns.
template <class F>
void on_pool(const PluginCall& call, F body) {
    rt::submit_blocking([reply = call.reply, body = std::move(body)]() mutable { reply(body()); });
}

// The checked path of the call, or nothing after failing the call.
std::optional<fs::path> checked_path(PluginCall& call, const PathScope& allowed, const char* key = "path") {
    auto p = path_arg(call, key);
    if (!p) {
        call.fail(p.error());
        return std::nullopt;
    }
    if (!allowed || !allowed(call.scopes, *p)) {
        call.fail("forbidden path: " + call.args().at(key).get<std::string>());
        return std::nullopt;
    }
    return *p;
}

void watch(PluginCall& call, const PathScope& allowed) {
    const Json& a = call.args();
    auto ch = a.contains("onEvent") ? parse_channel(a["onEvent"]) : std::nullopt;
    if (!ch) return call.fail(invalid_arg(call, "onEvent", "expected a channel"));
    auto pit = a.find("paths");
    if (pit == a.end() || !pit->is_array() || pit->empty())
        return call.fail(invalid_arg(call, "paths", "expected a non-empty list of paths"));
    const Json& opts = options_of(call);
    auto recursive = bool_in(opts, "recursive", false);
    if (!recursive) return call.fail(invalid_arg(call, "options", "recursive must be a boolean"));
    if (*recursive) return call.fail("watch: recursive watching is not supported");
    std::int64_t delay = 0;
    if (auto d = opts.find("delayMs"); d != opts.end() && !d->is_null()) {
        if (!d->is_number_unsigned()) return call.fail(invalid_arg(call, "options", "delayMs must be a whole number"));
        delay = d->get<std::int64_t>();
    }

    std::vector<std::string> texts;
    for (const auto& v : *pit) {
        if (!v.is_string()) return call.fail(invalid_arg(call, "paths", "expected a list of paths"));
        const std::string text = v.get<std::string>();
        auto p = absolute_path(call, "paths", text);
        if (!p) return call.fail(p.error());
        if (!allowed || !allowed(call.scopes, *p)) return call.fail("forbidden path: " + text);
        texts.push_back(text);
    }

    auto watches = std::make_shared<Watches>();
    const std::uint64_t channel = *ch;
    for (const auto& text : texts) {
        // Events carry the folder's text as the page gave it.
        auto w = fsops::watch_path(text, std::chrono::milliseconds(delay), [channel](const fsops::WatchEvent& ev) {
            channel_send(channel, Json{{"kind", fsops::watch_kind_name(ev.kind)}, {"paths", ev.paths}});
        });
        if (!w) return call.fail(w.error());  // the watches made so far end with `watches`
        watches->push_back(std::move(*w));
    }
    const ResourceId rid = resource_add(kWatchKind, watches, [watches] {
        for (auto& w : *watches) w->stop();
    });
    call.ok(rid);
}

// The path was tested when the call came in; the file that is read is tested
// again once open, by where its descriptor really leads, so a link swapped in
// between the two reaches nothing outside the scope.
CommandReply read_file(const fs::path& p, const std::string& text, const CallScopes& scopes,
                       const PathScope& opened_allowed) {
    auto f = fsops::open_file(p);
    if (!f) return CommandReply::failure(f.error());
    auto real = fd_real_path(f->get());
    if (!real || !opened_allowed || !opened_allowed(scopes, *real)) return CommandReply::failure("forbidden path: " + text);
    return CommandReply::of(fsops::read_open_file(*f, p),
                            [](const fsops::Bytes& b) { return Json(base64_encode(b.data(), b.size())); });
}

// The scopes a command checks against: the path the page gives, the file a
// read really opened, and the path a change (a write, a recursive remove) reaches.
struct Scopes {
    PathScope allowed;
    PathScope opened;
    PathScope change;
    CreateCheck may_create;
    DataDirOf data_dir;
};

// Asked on the pool: the test stats the data folder, which may be a slow share.
Status creatable(const CreateCheck& check, const fs::path& p) { return check ? check(p) : Status{}; }

// Reads options.recursive, or nothing after failing the call.
std::optional<bool> recursive_option(PluginCall& call) {
    auto recursive = bool_in(options_of(call), "recursive", false);
    if (!recursive) {
        call.fail(invalid_arg(call, "options", "recursive must be a boolean"));
        return std::nullopt;
    }
    return *recursive;
}

void exists(PluginCall& call, const Scopes& s) {
    auto p = checked_path(call, s.allowed);
    if (p) on_pool(call, [p = *p] { return CommandReply::of(fsops::exists(p), [](bool b) { return Json(b); }); });
}

void stat_path(PluginCall& call, const Scopes& s, bool follow) {
    auto p = checked_path(call, s.allowed);
    if (p) on_pool(call, [p = *p, follow] {
        return CommandReply::of(fsops::stat(p, follow), [](const fsops::FileInfo& i) { return fsops::to_json(i); });
    });
}

void size(PluginCall& call, const Scopes& s) {
    auto p = checked_path(call, s.allowed);
    if (p) on_pool(call, [p = *p] { return CommandReply::of(fsops::size(p), [](std::uint64_t n) { return Json(n); }); });
}

void mkdir(PluginCall& call, const Scopes& s) {
    auto recursive = recursive_option(call);
    if (!recursive) return;
    auto p = checked_path(call, s.allowed);
    if (p) on_pool(call, [p = *p, r = *recursive, check = s.may_create] {
        if (auto st = creatable(check, p); !st) return CommandReply::failure(st.error());
        return CommandReply::of(fsops::mkdir(p, r));
    });
}

// options.expect: the stamp the page judged, or none (absent or null).
std::optional<fsops::Stamp> expected_stamp(const Json& e) {
    auto text_in = [&](const char* key) -> std::optional<std::optional<std::string>> {
        auto it = e.find(key);
        if (it == e.end() || it->is_null()) return std::optional<std::string>{};
        if (!it->is_string()) return std::nullopt;
        return std::optional<std::string>{it->get<std::string>()};
    };
    auto size = e.find("size");
    auto mtime = text_in("mtimeNs"), ctime = text_in("ctimeNs"), id = text_in("fileId");
    if (size == e.end() || !size->is_number_unsigned() || !mtime || !*mtime || !ctime || !id) return std::nullopt;
    return fsops::Stamp{size->get<std::uint64_t>(), **mtime, *ctime, *id};
}

// A file of the data folder that the page judged: removed only while it is
// that file, reached from the data folder without following any link; the
// reply says "removed", "gone" or "changed".
void remove_judged(PluginCall& call, const Scopes& s, const Json& e) {
    auto stamp = e.is_object() ? expected_stamp(e) : std::nullopt;
    if (!stamp)
        return call.fail(invalid_arg(call, "options", "expect needs size (a number) and mtimeNs, ctimeNs, fileId as text"));
    auto recursive = recursive_option(call);
    if (!recursive) return;
    if (*recursive) return call.fail(invalid_arg(call, "options", "a judged file is removed alone, never recursively"));
    auto p = checked_path(call, s.allowed);
    if (p) on_pool(call, [p = *p, stamp = std::move(*stamp), text = call.args().at("path").get<std::string>(),
                          dir_of = s.data_dir] {
        auto dir = dir_of ? dir_of() : std::nullopt;
        if (!dir) return CommandReply::failure("data directory not configured");
        if (!path_is_inside(p, *dir)) return CommandReply::failure("path not inside data directory: " + text);
        return CommandReply::of(fsops::remove_stamped(*dir, p, stamp),
                                [](fsops::StampedRemoval r) { return Json(fsops::stamped_removal_name(r)); });
    });
}

// The page deletes a copy only as a judged file (above), and a folder of the
// data folder only once it found it empty: that is all a remove may do. No
// recursive remove, no file, nothing outside the data folder, nor the data
// folder itself.
void remove(PluginCall& call, const Scopes& s) {
    const Json& opts = options_of(call);
    if (auto e = opts.find("expect"); e != opts.end() && !e->is_null()) return remove_judged(call, s, *e);
    auto recursive = recursive_option(call);
    if (!recursive) return;
    auto p = checked_path(call, s.change);
    if (!p) return;
    if (*recursive) return call.fail(invalid_arg(call, "options", "a recursive remove is not allowed"));
    on_pool(call, [p = *p, text = call.args().at("path").get<std::string>(), dir_of = s.data_dir] {
        auto dir = dir_of ? dir_of() : std::nullopt;
        if (!dir) return CommandReply::failure("data directory not configured");
        if (!path_is_inside(p, *dir) || p.lexically_normal() == dir->lexically_normal())
            return CommandReply::failure("path not inside data directory: " + text);
        return CommandReply::of(fsops::remove_empty_folder(*dir, p));
    });
}

void read_dir(PluginCall& call, const Scopes& s) {
    auto p = checked_path(call, s.allowed);
    if (p) on_pool(call, [p = *p] {
        return CommandReply::of(fsops::read_dir(p), [](const std::vector<fsops::DirEntry>& list) {
            Json out = Json::array();
            for (const auto& e : list) out.push_back(fsops::to_json(e));
            return out;
        });
    });
}

void read_file_cmd(PluginCall& call, const Scopes& s) {
    auto p = checked_path(call, s.allowed);
    if (p)
        on_pool(call, [p = *p, text = call.args().at("path").get<std::string>(), scopes = call.scopes,
                       opened_allowed = s.opened] { return read_file(p, text, scopes, opened_allowed); });
}

void write_file(PluginCall& call, const Scopes& s) {
    auto data = take_bytes(call, "data");
    if (!data) return call.fail(invalid_arg(call, "data", "expected bytes or base64 text"));
    const Json& o = options_of(call);
    fsops::WriteOptions wo;
    auto append = bool_in(o, "append", false), create = bool_in(o, "create", true),
         create_new = bool_in(o, "createNew", false);
    if (!append || !create || !create_new)
        return call.fail(invalid_arg(call, "options", "append, create and createNew must be booleans"));
    wo.append = *append;
    wo.create = *create;
    wo.create_new = *create_new;
    if (auto m = o.find("mode"); m != o.end() && m->is_number_unsigned()) wo.mode = m->get<std::uint32_t>() & 07777;
    auto p = checked_path(call, s.change);
    if (p) on_pool(call, [p = *p, d = std::move(*data), wo, check = s.may_create] {
        if (auto st = creatable(check, p); !st) return CommandReply::failure(st.error());
        return CommandReply::of(fsops::write_file(p, d, wo));
    });
}

const Command<Scopes> kCommands[] = {
    {"exists", exists},
    {"stat", [](PluginCall& c, const Scopes& s) { stat_path(c, s, true); }},
    {"lstat", [](PluginCall& c, const Scopes& s) { stat_path(c, s, false); }},
    {"size", size},
    {"mkdir", mkdir},
    {"remove", remove},
    {"read_dir", read_dir},
    {"read_file", read_file_cmd},
    {"write_file", write_file},
    {"watch", [](PluginCall& c, const Scopes& s) { watch(c, s.allowed); }},
};

}  // namespace

Plugin fs_plugin(PathScope allowed, PathScope opened_allowed, PathScope change_allowed, CreateCheck may_create,
                 DataDirOf data_dir) {
    Scopes s{std::move(allowed), std::move(opened_allowed), std::move(change_allowed), std::move(may_create),
             std::move(data_dir)};
    return Plugin{"fs", {}, [scopes = std::move(s)](PluginCall& call) {
                      return run_command(kCommands, call, scopes);
                  }};
}

}  // namespace tez::shell::plugins
