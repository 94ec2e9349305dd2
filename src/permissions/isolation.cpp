#include "permissions/isolation.hpp"
#include "util/base64.hpp"
#include "util/c_ptr.hpp"
#include "util/text.hpp"

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <sstream>

#include <fmt/format.h>

namespace tez::isolation {

namespace {

Err<std::string> fail(std::string_view what) { return err(fmt::format("{}{}", kErrorPrefix, what)); }

// A JSON array of numbers 0..255.
Result<Bytes> byte_array(const Json& j, std::string_view name) {
    if (!j.is_array()) return fail(fmt::format("{} is not an array of bytes", name));
    Bytes out;
    out.reserve(j.size());
    for (const auto& v : j) {
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255)
            return fail(fmt::format("{} is not an array of bytes", name));
        out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
    }
    return out;
}

}  // namespace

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

Result<Payload> decrypt_parts(const Key& key, const Bytes& nonce, const Bytes& sealed, std::string_view content_type) {
    if (nonce.size() != kNonceBytes)
        return fail(fmt::format("nonce must be {} bytes, got {}", kNonceBytes, nonce.size()));
    if (sealed.size() < kTagBytes) return fail("payload is shorter than its authentication tag");

    CPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail("cipher context");
    const std::size_t text_len = sealed.size() - kTagBytes;
    std::string plain(text_len, '\0');
    int len = 0;
    // WebCrypto's AES-GCM appends the 16-byte tag to the ciphertext.
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, sealed.data(),
                                static_cast<int>(text_len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                  const_cast<std::uint8_t*>(sealed.data() + text_len)) == 1;
    int fin = 0;
    if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("decryption failed: the payload was not encrypted with this run's key or was changed");
    }
    plain.resize(static_cast<std::size_t>(len + fin));

    if (content_type == "application/octet-stream") return Payload(Bytes(plain.begin(), plain.end()));
    if (content_type == "application/json" || content_type == "text/plain") {
        if (!g_utf8_validate(plain.data(), static_cast<gssize>(plain.size()), nullptr))
            return fail("payload is not UTF-8 text");
        if (content_type == "text/plain") return Payload(Json(std::move(plain)));
        Json j = Json::parse(plain, nullptr, false);
        if (j.is_discarded()) return fail("payload is not JSON");
        return Payload(std::move(j));
    }
    return fail(fmt::format("unknown content type {}", content_type));
}

Result<Payload> decrypt_payload(const Key& key, const Json& encrypted) {
    if (!encrypted.is_object() || !encrypted.contains("nonce") || !encrypted.contains("payload") ||
        !encrypted.contains("contentType") || !encrypted["contentType"].is_string())
        return fail("the message is not an encrypted payload");
    auto nonce = byte_array(encrypted["nonce"], "nonce");
    if (!nonce) return err(nonce.error());
    auto sealed = byte_array(encrypted["payload"], "payload");
    if (!sealed) return err(sealed.error());
    return decrypt_parts(key, *nonce, *sealed, encrypted["contentType"].get_ref<const std::string&>());
}

namespace {

}  // namespace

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

std::string fill_frame_page(std::string_view html, std::string_view nonce, const Key& key, std::string_view page_origin) {
    std::string s(html);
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
