#pragma once
// The host's half of the isolation frame: the message key and invoke key drawn
// at every start, and the decryption and decoding of the arguments that the
// frame encrypted with AES-256-GCM.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "util/result.hpp"

namespace tez::isolation {

using Json = nlohmann::ordered_json;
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

// ---- the frame page and the page's policy ----

// The id of the frame element in the page, and the one style rule that hides it.
inline constexpr std::string_view kFrameElementId = "__tez_isolation_frame";
inline constexpr std::string_view kFrameHideRule = "#__tez_isolation_frame{display:none!important}";

// "'sha256-…'" of a text, the policy's form of a script or style hash.
[[nodiscard]] std::string csp_hash(std::string_view text);
// The policy hashes of a page's inline scripts, in document order.
[[nodiscard]] std::vector<std::string> inline_script_hashes(std::string_view html);

// The frame page as served: the script nonce, the message key (base64) and the
// page origin that the frame accepts messages from and posts to.
[[nodiscard]] std::string fill_frame_page(std::string_view html, std::string_view nonce, const Key& key,
                                          std::string_view page_origin);

// Adds the frame's hashes to a page policy. A style hash goes into style-src
// only when that list has no 'unsafe-inline': where a hash is present,
// browsers ignore 'unsafe-inline', which would break the page's inline styles.
[[nodiscard]] std::string add_policy_hashes(std::string_view csp, const std::vector<std::string>& style_hashes);

}  // namespace tez::isolation
