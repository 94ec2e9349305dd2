#include "shell/plugins/opener_links.hpp"

#include <string>

#include "shell/guard.hpp"
#include "log/log.hpp"
#include "opener/opener.hpp"
#include "shell/native.hpp"
#include "shell/shell.hpp"

namespace tez::shell::plugins {

// Listens on window in the bubbling phase, so a page handler that cancelled
// the click (defaultPrevented) keeps it.
const char* const kLinkInterceptionScript = R"JS((() => {
  if (window.top !== window || window.__TEZ_LINKS__) return;
  Object.defineProperty(window, "__TEZ_LINKS__", { value: true });
  const external = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    let a = null;
    for (const n of e.composedPath()) {
      if (n instanceof HTMLAnchorElement && n.hasAttribute("href")) { a = n; break; }
    }
    if (!a) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(a.href, document.baseURI); } catch { return; }
    if (!external.includes(url.protocol)) return;
    e.preventDefault();
    const shell = window.__TEZ_SHELL__;
    if (shell) shell.invoke("plugin:opener|open_url", { url: url.href }).catch((err) => console.error(err));
  });
})();)JS";

namespace {

void open_outside(const std::string& uri) {
    if (!opener::is_external_link(uri)) {
        log::warn("helper", "Refused to open link outside the window: {}", uri);
        return;
    }
    if (auto st = opener::open_url(uri); !st) log::warn("helper", "{}", st.error());
}

// What the view (its page or the isolation frame inside it) may load: the page's
// own origin, the frame's scheme, and the empty documents frames start with.
// WebKitGTK asks the same policy for the main frame and for frames inside it.
bool stays_in_view(const std::string& uri) {
    if (uri_in_origin(uri.c_str(), kPageOrigin)) return true;
    if (uri == "about:blank" || uri == "about:srcdoc") return true;
    const std::string& frame_scheme = context().isolation.scheme;
    return !frame_scheme.empty() && uri.size() > frame_scheme.size() && uri.starts_with(frame_scheme) &&
           uri[frame_scheme.size()] == ':';
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
    const char* raw = req ? webkit_uri_request_get_uri(req) : nullptr;
    const std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The program has one window: whatever would open another (window.open,
        // a target "_blank" link the script did not see) goes to the default program.
        open_outside(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (stays_in_view(uri)) return FALSE;
    // The view shows only the program's own pages: a web, mail or phone link
    // goes to its default program, anything else nowhere.
    open_outside(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

void install_link_interception(WebKitWebView* view) {
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
    auto* script = webkit_user_script_new(kLinkInterceptionScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(view, "decide-policy", G_CALLBACK(TEZ_GUARDED(on_decide_policy)), nullptr);
}

}  // namespace tez::shell::plugins
