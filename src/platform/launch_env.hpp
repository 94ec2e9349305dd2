#pragma once
// Settings this process makes for itself through its environment, kept out of
// the programs it starts: those get the user's environment as it came.
#include <gio/gio.h>

#include "util/glib_ptr.hpp"

namespace tez::launch_env {

// Sets NAME to VALUE for this process, unless the user's environment already
// has NAME; call before any thread that reads the environment starts.
void set_own(const char* name, const char* value);

// A launch context for starting a program: without what set_own added.
GRef<GAppLaunchContext> context();

// Takes back what set_own added, before this process becomes another program
// (a restart sets its own again, and would otherwise take them for the user's).
void drop_own();

}  // namespace tez::launch_env
