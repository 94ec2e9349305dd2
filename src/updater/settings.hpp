#pragma once
// The updater's build-time settings (CMake cache variables TEZ_UPDATER_ENDPOINT
// and TEZ_UPDATER_PUBKEY), for the application context.
#include <string>

namespace tez::updater {

// The one HTTPS manifest URL; its path ends "/valuation/helper/update.json".
[[nodiscard]] std::string configured_endpoint();
// The base64 text of the minisign public-key file (152 characters), or empty
// when the build configured none (every installation is then refused).
[[nodiscard]] std::string configured_pubkey();

}  // namespace tez::updater
