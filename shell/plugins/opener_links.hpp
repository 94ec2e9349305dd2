#pragma once
// Link interception for the main view: a click with the primary button, not
// already handled by the page, without Alt or Meta, on a link whose target is
// "_blank" or made with Ctrl or Shift held, to an http, https, mailto or tel
// URL, is cancelled in the page and opened in the default program instead.
#include <webkit2/webkit2.h>

namespace tez::shell::plugins {

// Adds the click script to the view's pages and the navigation policy that
// keeps the view on the program's own origin: new windows and navigations to
// web, mail and phone links go to the default program, other places nowhere.
// Call once, before the view loads its first page.
void install_link_interception(WebKitWebView* view);

// The injected click script (runs in the page's world beside the bridge).
extern const char* const kLinkInterceptionScript;

}  // namespace tez::shell::plugins
