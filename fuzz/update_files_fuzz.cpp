// What the update endpoint serves: the manifest, the signature file it names
// (base64) and the public-key text, read and checked against a fixed package.
#include <array>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace up = tez::updater;
    const std::string_view in = tez::fuzz::text(data, size);
    // The first byte picks the reader; the rest is its input.
    if (in.empty()) return 0;
    const std::string_view body = in.substr(1);
    static const std::array<std::uint8_t, 4> package{'E', 'L', 'F', '!'};
    switch (static_cast<unsigned char>(in[0]) % 4) {
    case 0:
        if (auto m = up::parse_manifest(body)) {
            for (const auto& [platform, pkg] : m->platforms) {
                tez::fuzz::check(!platform.empty(), "a platform has a name");
                (void)up::parse_signature_base64(pkg.signature);
            }
        }
        break;
    case 1:
        if (auto sig = up::parse_signature_file(body)) {
            up::PublicKey key;
            key.key_id = sig->key_id;
            (void)up::verify(key, *sig, package);
        }
        break;
    case 2:
        if (auto sig = up::parse_signature_base64(body)) (void)sig->trusted_comment.size();
        break;
    default:
        if (auto key = up::parse_public_key_file(body)) (void)up::key_id_hex(key->key_id);
        (void)up::parse_public_key_base64(body);
        break;
    }
    return 0;
}
