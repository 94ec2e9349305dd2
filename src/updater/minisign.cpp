#include "updater/minisign.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace tez::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits at "\n", dropping a "\r" before it and one final empty line.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto p = text.find('\n');
        auto line = text.substr(0, p);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (p == std::string_view::npos) break;
        text.remove_prefix(p + 1);
    }
    return out;
}

bool ensure_sodium() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

Result<std::string> base64_decode(std::string_view b64) {
    if (!ensure_sodium()) return err("libsodium could not be initialised");
    std::string out(b64.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != b64.data() + b64.size())
        return err("invalid base64");
    out.resize(len);
    return out;
}

std::string key_id_hex(const KeyId& id) {
    std::string s;
    for (auto it = id.rbegin(); it != id.rend(); ++it) s += fmt::format("{:02X}", *it);
    return s;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
    auto ls = lines(text);
    if (ls.size() != 2 || !ls[0].starts_with(kUntrusted)) return err("public key: expected a comment line and a key line");
    auto raw = base64_decode(ls[1]);
    if (!raw) return err("public key: " + raw.error());
    if (raw->size() != 42) return err(fmt::format("public key: {} bytes, expected 42", raw->size()));
    if (raw->compare(0, 2, "Ed") != 0) return err("public key: unsupported algorithm");
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

Result<PublicKey> parse_public_key_base64(std::string_view b64) {
    if (b64.empty()) return err("public key: not configured");
    auto text = base64_decode(b64);
    if (!text) return err("public key: " + text.error());
    return parse_public_key_file(*text);
}

Result<Signature> parse_signature_file(std::string_view text) {
    auto ls = lines(text);
    if (ls.size() != 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
        return err("signature: expected four lines (comment, signature, trusted comment, global signature)");
    auto raw = base64_decode(ls[1]);
    if (!raw) return err("signature: " + raw.error());
    if (raw->size() != 74) return err(fmt::format("signature: {} bytes, expected 74", raw->size()));
    Signature s;
    if (raw->compare(0, 2, "ED") == 0)
        s.prehashed = true;
    else if (raw->compare(0, 2, "Ed") != 0)
        return err("signature: unsupported algorithm");
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.signature.data(), raw->data() + 10, 64);
    s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
    auto global = base64_decode(ls[3]);
    if (!global) return err("signature: global signature: " + global.error());
    if (global->size() != 64) return err(fmt::format("signature: global signature has {} bytes, expected 64", global->size()));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

Result<Signature> parse_signature_base64(std::string_view b64) {
    auto text = base64_decode(b64);
    if (!text) return err("signature: " + text.error());
    return parse_signature_file(*text);
}

Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
    if (!ensure_sodium()) return err("libsodium could not be initialised");
    if (sig.key_id != key.key_id)
        return err(fmt::format("signature was made with another key (key id {}, expected {})", key_id_hex(sig.key_id),
                               key_id_hex(key.key_id)));
    int rc;
    if (sig.prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> h{};
        crypto_generichash(h.data(), h.size(), data.data(), data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), h.data(), h.size(), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (rc != 0) return err("signature verification failed");
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return err("trusted comment signature verification failed");
    return {};
}

}  // namespace tez::updater
