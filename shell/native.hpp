#pragma once
// The GTK window behind a label, for plugins that query it. Main thread only.
#include <string>

#include <gtk/gtk.h>

namespace tez::shell {

// Null when no window has that label.
GtkWindow* native_window(const std::string& label);

}  // namespace tez::shell
