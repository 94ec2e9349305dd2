#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <regex>
#include <set>

#include "permissions/isolation.hpp"

using namespace tez::isolation;
using tez::Bytes;
using tez::Payload;

namespace {

Key test_key(std::uint8_t seed = 1) {
    Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
    return k;
}

// What the frame's WebCrypto AES-GCM produces: ciphertext followed by the 16-byte tag.
Bytes seal(const Key& key, const Bytes& nonce, std::string_view plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + kTagBytes);
    int len = 0, fin = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr), 1);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &fin), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out.data() + plain.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Bytes nonce12(std::uint8_t fill = 9) { return Bytes(kNonceBytes, fill); }

Json message(const Bytes& nonce, const Bytes& sealed, const char* type = "application/json") {
    return Json{{"nonce", nonce}, {"payload", sealed}, {"contentType", type}};
}

void expect_isolation_error(const tez::Result<Payload>& r, std::string_view part) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(kErrorPrefix, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(part), std::string::npos) << r.error();
}

}  // namespace

TEST(Isolation, DecryptsAndDecodesByContentType) {
    const Key k = test_key();
    const std::string args = R"({"label":"main","path":"C:/Users/ü/doc.docx"})";
    auto j = decrypt_payload(k, message(nonce12(), seal(k, nonce12(), args)));
    ASSERT_TRUE(j.ok()) << j.error();
    EXPECT_EQ(std::get<Json>(*j), Json::parse(args));

    const std::string raw("\x00\xff\x10 bytes", 9);
    auto b = decrypt_payload(k, message(nonce12(), seal(k, nonce12(), raw), "application/octet-stream"));
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(std::get<Bytes>(*b), Bytes(raw.begin(), raw.end()));

    auto empty = decrypt_payload(k, message(nonce12(), seal(k, nonce12(), ""), "application/octet-stream"));
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(std::get<Bytes>(*empty).empty());
}

TEST(Isolation, RefusesWhatCannotBeDecryptedOrDecoded) {
    const Key k = test_key();
    const Bytes n = nonce12();
    const Bytes good = seal(k, n, R"({"a":1})");

    Bytes flipped = good;
    flipped[2] ^= 0x01;
    expect_isolation_error(decrypt_payload(k, message(n, flipped)), "decryption failed");

    Bytes bad_tag = good;
    bad_tag.back() ^= 0x80;
    expect_isolation_error(decrypt_payload(k, message(n, bad_tag)), "decryption failed");

    expect_isolation_error(decrypt_payload(test_key(2), message(n, good)), "decryption failed");
    expect_isolation_error(decrypt_payload(k, message(nonce12(10), good)), "decryption failed");
    expect_isolation_error(decrypt_payload(k, message(Bytes(11, 9), good)), "nonce must be 12 bytes, got 11");
    expect_isolation_error(decrypt_payload(k, message(Bytes(16, 9), good)), "nonce must be 12 bytes, got 16");
    expect_isolation_error(decrypt_payload(k, message(n, Bytes(5, 0))), "shorter than its authentication tag");

    expect_isolation_error(decrypt_payload(k, message(n, seal(k, n, "\xff\xfe{}"))), "not UTF-8");
    expect_isolation_error(decrypt_payload(k, message(n, seal(k, n, "{not json"))), "not JSON");
    expect_isolation_error(decrypt_payload(k, message(n, good, "text/html")), "unknown content type text/html");

    // Not an encrypted message at all, or byte arrays that hold no bytes.
    expect_isolation_error(decrypt_payload(k, Json{{"label", "main"}}), "not an encrypted payload");
    expect_isolation_error(decrypt_payload(k, Json::array()), "not an encrypted payload");
    Json big = message(n, good);
    big["payload"][0] = 256;
    expect_isolation_error(decrypt_payload(k, big), "payload is not an array of bytes");
    Json neg = message(n, good);
    neg["nonce"][0] = -1;
    expect_isolation_error(decrypt_payload(k, neg), "nonce is not an array of bytes");
    Json str = message(n, good);
    str["nonce"] = "AAAAAAAAAAAAAAAA";
    expect_isolation_error(decrypt_payload(k, str), "nonce is not an array of bytes");
}

TEST(Isolation, KeysAndUuidsAreFreshEachTime) {
    auto a = draw_message_key();
    auto b = draw_message_key();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);

    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        auto u = random_uuid();
        ASSERT_TRUE(u.ok());
        EXPECT_TRUE(std::regex_match(*u, uuid)) << *u;
        seen.insert(*u);
    }
    EXPECT_EQ(seen.size(), 16u);
}

TEST(Isolation, InvokeKeyComparison) {
    EXPECT_TRUE(invoke_key_matches("0b6c-key", "0b6c-key"));
    EXPECT_FALSE(invoke_key_matches("0b6c-key", "0b6c-kez"));
    EXPECT_FALSE(invoke_key_matches("0b6c-key", "0b6c-key-longer"));
    EXPECT_FALSE(invoke_key_matches("", ""));  // a shell without a key admits nothing
}

TEST(IsolationFrame, InlineScriptHashesAndPlaceholders) {
    const std::string html =
        "<html><head><script nonce=\"__TEZ_SCRIPT_NONCE__\" data-key=\"__TEZ_ISOLATION_KEY__\" "
        "data-origin=\"__TEZ_PAGE_ORIGIN__\">first()</script></head>"
        "<body><script src=\"/x.js\"></script><script>second()</script></body></html>";
    // The hashes are over the script text only, so filling the attributes keeps them valid.
    const auto before = inline_script_hashes(html);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0], csp_hash("first()"));
    EXPECT_EQ(before[1], csp_hash("second()"));

    Key k{};
    k.fill(0xff);
    const std::string page = fill_frame_page(html, "N0nce", k, "tez://localhost");
    EXPECT_EQ(inline_script_hashes(page), before);
    EXPECT_NE(page.find("nonce=\"N0nce\""), std::string::npos);
    EXPECT_NE(page.find("data-key=\"//////////////////////////////////////////8=\""), std::string::npos);
    EXPECT_NE(page.find("data-origin=\"tez://localhost\""), std::string::npos);
    EXPECT_EQ(page.find("__TEZ_"), std::string::npos);

    // A known vector: SHA-256 of the empty text.
    EXPECT_EQ(csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(IsolationFrame, StyleHashesNeverSwitchOffUnsafeInline) {
    const std::vector<std::string> h{"'sha256-abc='"};
    EXPECT_EQ(add_policy_hashes("default-src 'self'; style-src 'self' 'unsafe-inline'", h),
              "default-src 'self'; style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(add_policy_hashes("default-src 'self'; style-src 'self'", h),
              "default-src 'self'; style-src 'self' 'sha256-abc='");
    EXPECT_EQ(add_policy_hashes("default-src 'self'", h), "default-src 'self'");
}
