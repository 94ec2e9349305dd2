#include "updater/settings.hpp"

#ifndef TEZ_UPDATER_ENDPOINT
#error "TEZ_UPDATER_ENDPOINT is set by CMake"
#endif
#ifndef TEZ_UPDATER_PUBKEY
#error "TEZ_UPDATER_PUBKEY is set by CMake"
#endif

namespace tez::updater {

std::string configured_endpoint() { return TEZ_UPDATER_ENDPOINT; }
std::string configured_pubkey() { return TEZ_UPDATER_PUBKEY; }

}  // namespace tez::updater
