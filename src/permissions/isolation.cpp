#include "permissions/isolation.hpp"
#include "util/base64.hpp"
#include "util/c_ptr.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace tez::isolation {

namespace {

Err<std::string> fail(std::string_view what) { return err(fmt::format("{}{}", kErrorPrefix, what)); }

constexpr std::array<bool, 256> kBase64Alphabet = [] {
    std::array<bool, 256> t{};
    for (const char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"))
        t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// Strict standard base64, padded; GLib's decoder skips what is not in the alphabet.
// The test is a table look-up without early exit, since every call's whole
// ciphertext passes it.
std::optional<Bytes> strict_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t body = text.size();
    for (int pad = 0; pad < 2 && body > 0 && text[body - 1] == '='; ++pad) --body;
    bool bad = false;
    for (std::size_t i = 0; i < body; ++i) bad |= !kBase64Alphabet[static_cast<unsigned char>(text[i])];
    if (bad) return std::nullopt;
    Bytes out(text.size() / 4 * 3);
    gint state = 0;
    guint save = 0;
    const gsize n = g_base64_decode_step(text.data(), text.size(), out.data(), &state, &save);
    out.resize(n);
    return out;
}

// The arguments, with each byte field put back as a JSON binary value.
Result<Payload> args_with_bytes(std::string_view plain) {
    const auto a = plain.find('\0');
    const auto b = a == std::string_view::npos ? a : plain.find('\0', a + 1);
    if (b == std::string_view::npos) return fail("arguments with bytes lack their field list");
    const std::string_view text = plain.substr(0, a);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return fail("payload is not UTF-8 text");
    auto parsed = json_text::parse_bounded(text);
    if (!parsed) return fail(fmt::format("payload is not JSON: {}", parsed.error()));
    Json args = std::move(*parsed);
    auto listed = json_text::parse_bounded(plain.substr(a + 1, b - a - 1));
    if (!listed || !args.is_object() || !listed->is_array()) return fail("arguments with bytes have a bad field list");
    const Json& fields = *listed;
    std::size_t at = b + 1;
    for (const auto& f : fields) {
        if (!f.is_array() || f.size() != 2 || !f[0].is_string() || !f[1].is_number_unsigned())
            return fail("arguments with bytes have a bad field list");
        const auto len = f[1].get<std::uint64_t>();
        if (len > plain.size() - at) return fail("arguments with bytes are shorter than their field list");
        const auto* p = reinterpret_cast<const std::uint8_t*>(plain.data() + at);
        args[f[0].get<std::string>()] = Json::binary(Bytes(p, p + len));
        at += len;
    }
    if (at != plain.size()) return fail("arguments with bytes are longer than their field list");
    return Payload(std::move(args));
}

}  // namespace

std::string message_too_large(std::size_t size) {
    return fmt::format("bridge message too large: {} bytes, at most {}", size, kMaxMessageBytes);
}

std::string batch_too_large(std::size_t calls) {
    return fmt::format("bridge batch too large: {} calls, at most {}", calls, kMaxBatchCalls);
}

std::string associated_data(std::uint64_t frame, std::uint64_t counter, std::string_view content_type,
                            std::string_view cmd) {
    return fmt::format("{}:{}:{}:{}", frame, counter, content_type, cmd);
}

Result<Key> draw_message_key() {
    Key k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return err(std::string("secure random generator failed"));
    return k;
}

Result<std::string> random_uuid() {
    std::array<std::uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return err(std::string("secure random generator failed"));
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

bool invoke_key_matches(std::string_view expected, std::string_view given) {
    return !expected.empty() && expected.size() == given.size() &&
           CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

Result<Payload> decrypt_parts(const Key& key, const Bytes& nonce, Bytes sealed, std::string_view content_type,
                              std::string_view associated) {
    if (nonce.size() != kNonceBytes)
        return fail(fmt::format("nonce must be {} bytes, got {}", kNonceBytes, nonce.size()));
    if (sealed.size() < kTagBytes) return fail("payload is shorter than its authentication tag");

    CPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail("cipher context");
    // Decrypted in place: a large payload is held once, not copied per step.
    const std::size_t text_len = sealed.size() - kTagBytes;
    unsigned char* buf = sealed.data();
    int len = 0;
    int aad_len = 0;
    // WebCrypto's AES-GCM appends the 16-byte tag to the ciphertext.
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &aad_len, reinterpret_cast<const unsigned char*>(associated.data()),
                                static_cast<int>(associated.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), buf, &len, buf, static_cast<int>(text_len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), buf + text_len) == 1;
    int fin = 0;
    if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), buf + len, &fin) == 1;
    if (!ok) {
        OPENSSL_cleanse(sealed.data(), sealed.size());
        return fail(
            "decryption failed: the payload was not encrypted with this run's key for this command and content type, "
            "or was changed");
    }
    sealed.resize(static_cast<std::size_t>(len + fin));
    const std::string_view plain(reinterpret_cast<const char*>(sealed.data()), sealed.size());

    if (content_type == "application/octet-stream") return Payload(std::move(sealed));
    if (content_type == kArgsWithBytes) return args_with_bytes(plain);
    if (content_type == "application/json" || content_type == "text/plain") {
        if (!g_utf8_validate(plain.data(), static_cast<gssize>(plain.size()), nullptr))
            return fail("payload is not UTF-8 text");
        if (content_type == "text/plain") return Payload(Json(std::string(plain)));
        auto j = json_text::parse_bounded(plain);
        if (!j) return fail(fmt::format("payload is not JSON: {}", j.error()));
        return Payload(std::move(*j));
    }
    return fail(fmt::format("unknown content type {}", content_type));
}

Result<Payload> open_sealed(const Key& key, const Sealed& m) {
    auto nonce = strict_base64(m.nonce_b64);
    if (!nonce) return fail("nonce is not base64 text");
    auto sealed = strict_base64(m.payload_b64);
    if (!sealed) return fail("payload is not base64 text");
    return decrypt_parts(key, *nonce, std::move(*sealed), m.content_type,
                         associated_data(m.frame, m.counter, m.content_type, m.cmd));
}

std::uint64_t ReplayGuard::open_frame() {
    std::lock_guard lock(mu_);
    const std::uint64_t f = next_frame_++;
    last_[f] = 0;
    while (last_.size() > kFramesKept) last_.erase(last_.begin());
    return f;
}

Status ReplayGuard::accept(std::uint64_t frame, std::uint64_t counter) {
    std::lock_guard lock(mu_);
    auto it = last_.find(frame);
    if (it == last_.end()) return fail(fmt::format("the message comes from frame {}, which this run does not serve", frame));
    if (counter <= it->second)
        return fail(fmt::format("message {} of frame {} was already accepted or came after a later one", counter, frame));
    it->second = counter;
    return {};
}

std::string csp_hash(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    return "'sha256-" + base64_encode(md, len) + "'";
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
    // The frame page is our own file with plain <script> tags; no general HTML parsing needed.
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = html.find("<script", pos)) != std::string_view::npos) {
        const auto open_end = html.find('>', pos);
        if (open_end == std::string_view::npos) break;
        const auto close = html.find("</script>", open_end);
        if (close == std::string_view::npos) break;
        const std::string_view tag = html.substr(pos, open_end - pos);
        if (tag.find(" src=") == std::string_view::npos) out.push_back(csp_hash(html.substr(open_end + 1, close - open_end - 1)));
        pos = close + 9;
    }
    return out;
}

std::string fill_frame_page(std::string_view html, std::string_view nonce, const Key& key, std::string_view page_origin,
                            std::uint64_t frame) {
    std::string s(html);
    s = replace_all(std::move(s), "__TEZ_FRAME_NUMBER__", std::to_string(frame));
    s = replace_all(std::move(s), "__TEZ_SCRIPT_NONCE__", nonce);
    s = replace_all(std::move(s), "__TEZ_PAGE_ORIGIN__", page_origin);
    const std::string k = base64_encode(key.data(), key.size());
    s = replace_all(std::move(s), "__TEZ_ISOLATION_KEY__", k);
    return s;
}

std::string add_policy_hashes(std::string_view csp, const std::vector<std::string>& style_hashes) {
    std::vector<std::string> directives;
    std::string cur;
    for (char c : csp) {
        if (c == ';') {
            directives.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    directives.push_back(cur);
    std::string out;
    for (auto d : directives) {
        const auto first = d.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        d = d.substr(first);
        while (!d.empty() && d.back() == ' ') d.pop_back();
        if ((d == "style-src" || d.rfind("style-src ", 0) == 0) && d.find("'unsafe-inline'") == std::string::npos)
            for (const auto& h : style_hashes) d += " " + h;
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

}  // namespace tez::isolation
