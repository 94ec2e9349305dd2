#include <openssl/rand.h>

#include <stdexcept>

#include "lib/app.hpp"
#include "shell/build_settings.hpp"
#include "shell/isolation_frame.hpp"

extern "C" const unsigned char tez_icon_rgba[];
extern "C" const unsigned char tez_icon_rgba_end[];

namespace tez {
namespace {

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("no random bytes");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace

shell::AppContext build_context(shell::AssetTable assets) {
    shell::AppContext ctx;
    ctx.assets = assets;
    for (const char* const* h = assets.script_hashes; h != nullptr && *h != nullptr; ++h) ctx.script_hashes.emplace_back(*h);
    ctx.icon_rgba.assign(tez_icon_rgba, tez_icon_rgba_end);
    ctx.updater_endpoints = {settings::kUpdaterEndpoint};
    ctx.updater_pubkey = settings::kUpdaterPubkey;
    ctx.invoke_key = random_hex(16);
    ctx.isolation = shell::make_isolation_pattern();
    return ctx;
}

}  // namespace tez
