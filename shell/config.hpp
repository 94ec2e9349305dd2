#pragma once
// What is fixed when the program is built, assembled once at start-up.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app_identity.hpp"
#include "shell/assets.hpp"

namespace tez::shell {

struct WindowConfig {
    std::string label = "main";
    std::string title = "TEZ Helper";
    std::string url = "index.html";
    int width = 1024, height = 768;
    int min_width = 820, min_height = 400;
    bool center = true;
    bool visible = true;
    bool resizable = true;
    bool decorations = true;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
};

struct Identity {
    std::string product_name = "TEZ Helper";
    std::string version = identity::kVersion;
    std::string identifier = identity::kIdentifier;
    std::string internal_name = "helper";
};

// The key that encrypts page messages in the isolation frame; drawn at every start.
struct IsolationPattern {
    std::string scheme;                  // "isolation-{uuid}", fixed at build
    std::string key_id;                  // a second UUID, fixed at build
    std::array<std::uint8_t, 32> key{};  // AES-256-GCM
    AssetTable assets;
    std::vector<std::string> script_hashes;
    std::vector<std::string> style_hashes;
};

struct AppContext {
    Identity identity;
    WindowConfig window;
    std::string csp = "default-src 'self'; style-src 'self' 'unsafe-inline'";
    std::vector<std::string> deep_link_schemes{"vezovaded"};
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;
    AssetTable assets;
    std::vector<std::string> script_hashes;
    std::vector<std::uint8_t> icon_rgba;  // 32 x 32, RGBA, 4,096 bytes
    int icon_width = 32, icon_height = 32;
    IsolationPattern isolation;
    std::string invoke_key;  // drawn at every start; every page message carries it
};

}  // namespace tez::shell
