#pragma once
// Process entry, start-up and the program's handlers on the shell.
#include <string>
#include <vector>

#include "shell/config.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tez {

// The program's start-up: logging, plugins, handlers, context, event loop.
// Returns the process's exit code.
int run(std::vector<std::string> argv);

// Builds the compiled-in application context (runs on its own thread).
shell::AppContext build_context(shell::AssetTable assets);

Status setup_app();
void handle_window_event(const std::string& label, shell::WindowEvent ev, bool& prevent_close);
void on_tray_menu_event(const std::string& id);
void on_second_instance(const std::vector<std::string>& argv, const std::string& cwd);

// Takes "--automation" out of the argument list; true when it was there.
bool take_automation_flag(std::vector<std::string>& argv);

}  // namespace tez
