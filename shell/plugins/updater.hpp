#pragma once
#include "shell/shell.hpp"

namespace tez::shell::plugins {

// "updater": check (the configured endpoint against the running version) and
// download_and_install (verify with the configured key, then replace the program).
Plugin updater_plugin();

}  // namespace tez::shell::plugins
