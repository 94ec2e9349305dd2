#pragma once
// The host's half of the isolation frame: the message key and invoke key drawn
// at every start, and the decryption and decoding of the arguments that the
// frame encrypted with AES-256-GCM.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/command_reply.hpp"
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

// One bridge message, as the relay hands it to the host, may not be longer than
// this; a longer one is refused before anything in it is decoded. Real calls are
// small; the largest the page makes carry one document's bytes.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

// "bridge message too large: {n} bytes, at most {limit}".
[[nodiscard]] std::string message_too_large(std::size_t size);

// One message of several calls carries at most this many: the isolation frame
// hands the relay that many at a time. A page script that builds a longer one
// itself is refused, so a batch's bookkeeping at the host stays small.
inline constexpr std::size_t kMaxBatchCalls = 64;

// "bridge batch too large: {n} calls, at most {limit}".
[[nodiscard]] std::string batch_too_large(std::size_t calls);

// Arguments and raw bytes in one payload: the JSON text of the arguments
// without their byte fields, a NUL, a JSON array of [name, length] pairs, a
// NUL, then the fields' bytes one after another.
inline constexpr std::string_view kArgsWithBytes = "application/vnd.tez.args+bytes";

// What the frame sealed, as it reaches the host: its command and content type
// travel in the clear, authenticated with the ciphertext together with the
// frame's number and the message's counter.
struct Sealed {
    std::string cmd;
    std::string content_type;
    std::uint64_t frame = 0;
    std::uint64_t counter = 0;
    std::string_view nonce_b64;
    std::string_view payload_b64;
};

// The associated data the frame authenticates with each message:
// "{frame}:{counter}:{content type}:{command}".
[[nodiscard]] std::string associated_data(std::uint64_t frame, std::uint64_t counter, std::string_view content_type,
                                          std::string_view cmd);

// Decrypts a sealed message (nonce and ciphertext as base64 text) and decodes it
// by its content type: "application/json" (UTF-8 JSON text),
// "application/octet-stream" (raw bytes) or kArgsWithBytes. Fails with a text
// that begins "isolation pattern error: ".
Result<Payload> open_sealed(const Key& key, const Sealed& sealed);

// The same for the raw parts.
Result<Payload> decrypt_parts(const Key& key, const Bytes& nonce, Bytes ciphertext_and_tag,
                              std::string_view content_type, std::string_view associated);

// Accepts each message of a start once. Every load of the frame page gets a new
// number, and the counters of one frame's messages must rise; a counter at or
// below the last one accepted from that frame is a replay.
class ReplayGuard {
public:
    // The number for a frame page being served.
    std::uint64_t open_frame();
    // Call only after the message has been authenticated.
    Status accept(std::uint64_t frame, std::uint64_t counter);

private:
    // Pages that keep reloading do not make this grow: the oldest frames are forgotten.
    static constexpr std::size_t kFramesKept = 64;
    std::mutex mu_;
    std::uint64_t next_frame_ = 1;
    std::map<std::uint64_t, std::uint64_t> last_;
};

// ---- the frame page and the page's policy ----

// The id of the frame element in the page, and the one style rule that hides it.
inline constexpr std::string_view kFrameElementId = "__tez_isolation_frame";
inline constexpr std::string_view kFrameHideRule = "#__tez_isolation_frame{display:none!important}";

// "'sha256-…'" of a text, the policy's form of a script or style hash.
[[nodiscard]] std::string csp_hash(std::string_view text);
// The policy hashes of a page's inline scripts, in document order.
[[nodiscard]] std::vector<std::string> inline_script_hashes(std::string_view html);

// The frame page as served: the script nonce, the message key (base64), the
// page origin that the frame accepts messages from and posts to, and the
// frame's number for this load.
[[nodiscard]] std::string fill_frame_page(std::string_view html, std::string_view nonce, const Key& key,
                                          std::string_view page_origin, std::uint64_t frame);

// Adds the frame's hashes to a page policy. A style hash goes into style-src
// only when that list has no 'unsafe-inline': where a hash is present,
// browsers ignore 'unsafe-inline', which would break the page's inline styles.
[[nodiscard]] std::string add_policy_hashes(std::string_view csp, const std::vector<std::string>& style_hashes);

}  // namespace tez::isolation
