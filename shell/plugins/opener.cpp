// The page's opener plugin: links by their scheme's default program, paths by
// the data folder's open and reveal (which never run a program), both behind
// the call's scopes.
#include "opener/opener.hpp"
#include "desktop/desktop_linux.hpp"
#include "shell/plugins/call_args.hpp"
#include "shell/plugins/command_table.hpp"
#include "shell/plugins/factories.hpp"

namespace tez::shell::plugins {
namespace {

namespace fs = std::filesystem;

// Opening with a program the page names would let page input choose what runs.
bool refuse_with(PluginCall& call) {
    const Json& a = call.args();
    if (auto w = a.find("with"); w != a.end() && !w->is_null()) {
        call.fail("opening with a named program is not supported");
        return true;
    }
    return false;
}

// The scopes a command checks its argument against.
struct Scopes {
    PathScope path;
    UrlScope url;
};

void open_url(PluginCall& call, const Scopes& scopes) {
    const UrlScope& allowed = scopes.url;
    auto url = string_arg(call, "url");
    if (!url) return call.fail(url.error());
    if (refuse_with(call)) return;
    if (!opener::is_external_link(*url) || !allowed || !allowed(call.scopes, *url))
        return call.fail("Not allowed to open url " + *url);
    call.done(opener::open_url(*url));
}

void open_path(PluginCall& call, const Scopes& scopes) {
    const PathScope& allowed = scopes.path;
    auto p = path_arg(call);
    if (!p) return call.fail(p.error());
    if (refuse_with(call)) return;
    const std::string text = call.args().at("path").get<std::string>();
    if (!allowed || !allowed(call.scopes, *p)) return call.fail("Not allowed to open path " + text);
    // The same refusal as the data folder's open: a document is shown, a program never run.
    if (auto st = refuse_program(*p); !st) return call.fail("open_path " + text + ": " + st.error());
    auto& open = app().desktop.open_path;
    if (!open) return call.fail("open_path " + text + ": opening files is not available");
    auto st = open(*p);
    st ? call.ok() : call.fail("open_path " + text + ": " + st.error());
}

void reveal(PluginCall& call, const Scopes& scopes) {
    const PathScope& allowed = scopes.path;
    const Json& a = call.args();
    std::vector<std::string> texts;
    if (auto it = a.find("paths"); it != a.end() && it->is_array()) {
        for (const auto& v : *it)
            if (v.is_string()) texts.push_back(v.get<std::string>());
    } else if (auto one = a.find("path"); one != a.end() && one->is_string()) {
        texts.push_back(one->get<std::string>());
    }
    if (texts.empty()) return call.fail(invalid_arg(call, "paths", "expected a list of paths"));
    std::vector<fs::path> paths;
    for (const auto& t : texts) {
        auto p = absolute_path(call, "paths", t);
        if (!p) return call.fail(p.error());
        if (!allowed || !allowed(call.scopes, *p)) return call.fail("Not allowed to open path " + t);
        paths.push_back(std::move(*p));
    }
    auto& show = app().desktop.reveal_path;
    if (!show) return call.fail("reveal_item_in_dir " + texts[0] + ": the file manager is not available");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (auto st = show(paths[i]); !st) return call.fail("reveal_item_in_dir " + texts[i] + ": " + st.error());
    }
    call.ok();
}

const Command<Scopes> kCommands[] = {
    {"open_url", open_url},
    {"open_path", open_path},
    {"reveal_item_in_dir", reveal},
};

}  // namespace

Plugin opener_plugin(PathScope path_allowed, UrlScope url_allowed) {
    return Plugin{"opener", {}, [scopes = Scopes{std::move(path_allowed), std::move(url_allowed)}](PluginCall& call) {
                      return run_command(kCommands, call, scopes);
                  }};
}

}  // namespace tez::shell::plugins
