#pragma once
// The host's half of the isolation frame: the message key and invoke key drawn
// at every start, and the decryption and decoding of the arguments that the
// frame encrypted with AES-256-GCM.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "util/result.hpp"

namespace tez::isolation {

using Json = nlohmann::json;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::string_view kErrorPrefix = "isolation pattern error: ";

// 32 bytes from the operating system's secure random generator. Lives in
// memory only; a new start draws a new key.
Result<Key> draw_message_key();
// A random version-4 UUID, lower-case 8-4-4-4-12.
Result<std::string> random_uuid();

// Compares the call's invoke key in constant time.
[[nodiscard]] bool invoke_key_matches(std::string_view expected, std::string_view given);

// Decrypts the frame's {"nonce": [12 numbers], "payload": [ciphertext and tag as
// numbers], "contentType": "..."} and decodes it by its content type:
// "application/json" (UTF-8 JSON text) or "application/octet-stream" (raw bytes).
// Fails with a text that begins "isolation pattern error: ".
Result<Payload> decrypt_payload(const Key& key, const Json& encrypted);

// The same for the raw parts, for callers that already split the message.
Result<Payload> decrypt_parts(const Key& key, const Bytes& nonce, const Bytes& ciphertext_and_tag,
                              std::string_view content_type);

}  // namespace tez::isolation
