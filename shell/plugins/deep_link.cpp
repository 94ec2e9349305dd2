// The deep-link plugin: the start link and the links later launches hand
// over, for get_current and the event "deep-link://new-url". Each link reaches
// the page once: a page that loads again (after its web process ended, say)
// must not check a document out again that the user has since dealt with.
#include <unistd.h>

#include "deep_link/deep_link.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "shell/plugins/call_args.hpp"
#include "shell/plugins/factories.hpp"
#include "shell/plugins/plugins.hpp"

namespace tez::shell::plugins {
namespace {

deep_link::LinkState& links() {
    static deep_link::LinkState s;
    return s;
}

void register_scheme(PluginCall& call) {
    auto scheme = string_arg(call, "protocol");
    if (!scheme) return call.fail(scheme.error());
    const auto& schemes = context().deep_link_schemes;
    // Only the configured schemes: the page must not claim other links on the desktop.
    if (std::find(schemes.begin(), schemes.end(), *scheme) == schemes.end())
        return call.fail("scheme not configured: " + *scheme);
    auto exe = paths::own_executable();
    if (!exe) return call.fail("current_exe: " + exe.error());
    // Links go to the launcher beside the program where there is one: it hands
    // them to the running instance without loading the program.
    const auto launcher = exe->parent_path() / "tez-helper-launch";
    const auto& program = ::access(launcher.c_str(), X_OK) == 0 ? launcher : *exe;
    const auto& id = context().identity;
    call.done(deep_link::register_scheme(*scheme, program, id.identifier, id.product_name));
}

// With "take" the page handles the links now; without it, it only asks.
void get_current(PluginCall& call) {
    auto take = bool_in(call.args(), "take", false);
    if (!take) return call.fail(invalid_arg(call, "take", "expected a boolean"));
    auto cur = links().current(*take);
    call.ok(cur ? Json(*cur) : Json(nullptr));
}

// For a link no page heard: one loading, or one whose web process ended.
void keep_for_next_page(const std::string& url) {
    if (links().hold(url)) {
        log::debug("helper", "No page heard the link; keeping {} for the next one", url);
    } else {
        log::warn("helper", "Deep link dropped: {} links wait for the page already: {}", deep_link::LinkState::kMaxLinks,
                  url);
    }
}

}  // namespace

Plugin deep_link_plugin() {
    return Plugin{"deep-link",
                  [] {
                      if (auto link = deep_link::link_from_args(launch_args(), context().deep_link_schemes))
                          links().set_start(*link);
                      return Status{};
                  },
                  [](PluginCall& call) {
                      if (call.command == "get_current") {
                          get_current(call);
                      } else if (call.command == "register") {
                          register_scheme(call);
                      } else {
                          return false;
                      }
                      return true;
                  }};
}

void deep_link_handle_args(const std::vector<std::string>& argv) {
    auto link = deep_link::link_from_args(argv, context().deep_link_schemes);
    if (!link) return;
    if (!page_listens("deep-link://new-url")) return keep_for_next_page(*link);
    emit("deep-link://new-url", Json::array({*link}));
    // A page that hangs and is ended, or crashes, before it ran the event never
    // saw the link: the page loaded next takes it.
    after_page_scripts([url = *link](bool ran) {
        if (!ran) keep_for_next_page(url);
    });
}

}  // namespace tez::shell::plugins
