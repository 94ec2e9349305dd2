#pragma once
// Verification of minisign signatures (Ed25519): the plain form "Ed" over the
// file itself and the prehashed form "ED" over its BLAKE2b-512 hash, and the
// global signature that binds the trusted comment to the signature.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tez::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it (upper-case hex, most significant byte first).
[[nodiscard]] std::string key_id_hex(const KeyId& id);

// `text` is the content of a public-key file: a comment line and the key line.
Result<PublicKey> parse_public_key_file(std::string_view text);
// The base64 form of a whole public-key file, as the build setting holds it.
Result<PublicKey> parse_public_key_base64(std::string_view b64);

// `text` is the content of a .minisig file (four lines).
Result<Signature> parse_signature_file(std::string_view text);
Result<Signature> parse_signature_base64(std::string_view b64);

// Succeeds only when the signature was made by `key` over `data` and its
// trusted comment is intact.
Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

// Standard base64 with padding, as minisign writes it. Fails on anything else.
Result<std::string> base64_decode(std::string_view b64);

}  // namespace tez::updater
