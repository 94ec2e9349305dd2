#pragma once
#include <filesystem>

#include "shell/shell.hpp"

namespace tez::shell::plugins {

// "stronghold": the encrypted secret store of the legacy vault. Registering it
// touches no file; the salt file is made when a key is first needed.
Plugin stronghold_plugin(std::filesystem::path salt_path);

}  // namespace tez::shell::plugins
