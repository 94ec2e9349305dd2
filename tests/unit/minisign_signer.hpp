#pragma once
// Test-side minisign signing with libsodium: key pairs and .minisig files in
// minisign's own format, plain ("Ed") and prehashed ("ED").
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "util/base64.hpp"

namespace tez::test {

struct SigningKey {
    updater::KeyId key_id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
};

// A random key pair, or a fixed one from `seed` (32 bytes).
inline SigningKey make_signing_key(std::optional<std::array<std::uint8_t, 32>> seed = std::nullopt) {
    if (sodium_init() < 0) std::abort();
    SigningKey k;
    if (seed) {
        crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed->data());
        crypto_generichash(k.key_id.data(), k.key_id.size(), seed->data(), seed->size(), nullptr, 0);
    } else {
        crypto_sign_keypair(k.pk.data(), k.sk.data());
        randombytes_buf(k.key_id.data(), k.key_id.size());
    }
    return k;
}

inline std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string public_key_file(const SigningKey& k) {
    std::vector<std::uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), k.key_id.begin(), k.key_id.end());
    raw.insert(raw.end(), k.pk.begin(), k.pk.end());
    return "untrusted comment: minisign public key " + updater::key_id_hex(k.key_id) + "\n" +
           tez::base64_encode(raw) + "\n";
}

// The build setting's form: base64 of the whole public-key file.
inline std::string public_key_base64(const SigningKey& k) { return tez::base64_encode(as_bytes(public_key_file(k))); }

inline std::string sign_file(const SigningKey& k, std::span<const std::uint8_t> data, bool prehashed = true,
                             const std::string& trusted_comment = "timestamp:1700000000\tfile:package") {
    std::array<std::uint8_t, 64> sig{};
    if (prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> h{};
        crypto_generichash(h.data(), h.size(), data.data(), data.size(), nullptr, 0);
        crypto_sign_detached(sig.data(), nullptr, h.data(), h.size(), k.sk.data());
    } else {
        crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), k.sk.data());
    }
    std::vector<std::uint8_t> raw{'E', prehashed ? std::uint8_t('D') : std::uint8_t('d')};
    raw.insert(raw.end(), k.key_id.begin(), k.key_id.end());
    raw.insert(raw.end(), sig.begin(), sig.end());
    std::vector<std::uint8_t> global_msg(sig.begin(), sig.end());
    global_msg.insert(global_msg.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), k.sk.data());
    return "untrusted comment: signature from tez test key\n" + tez::base64_encode(raw) + "\ntrusted comment: " +
           trusted_comment + "\n" + tez::base64_encode(global) + "\n";
}

// The trusted comment a release's package is signed with.
inline std::string release_comment(const std::string& version) {
    return "tez-helper " + version + " " + std::string(updater::platform_key());
}

// The manifest's form: base64 of the whole .minisig file, by default that of
// the 2.1.0 package the update tests offer.
inline std::string sign_base64(const SigningKey& k, std::span<const std::uint8_t> data, bool prehashed = true,
                               const std::string& trusted_comment = release_comment("2.1.0")) {
    return tez::base64_encode(as_bytes(sign_file(k, data, prehashed, trusted_comment)));
}

}  // namespace tez::test
