/*
 * Exercises the sealed messages between a page's isolation frame and the native side, along with
 * the script and style hashes written into page policies. The helpers play the part of the frame:
 * seal encrypts with AES-256-GCM, and Message packs the result with its command, content type,
 * frame and counter for open_sealed to undo. Those four values are also authenticated as
 * associated data, so the sealing side and the opening side must agree on them exactly. Replay is
 * checked separately through ReplayGuard, which works on frame and counter numbers without
 * decrypting anything.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <regex>
#include <set>

#include "permissions/isolation.hpp"
#include "util/base64.hpp"

using namespace tez::isolation;
using tez::Bytes;
using tez::Payload;

namespace {

// Values wrap at 256. Neighbouring seeds differ by one in every byte, so test_key(1) and
// test_key(2) share no byte at the same place.
Key test_key(std::uint8_t seed = 1) {
    Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
    return k;
}

// What the frame's WebCrypto AES-GCM produces: ciphertext followed by the 16-byte tag.
Bytes seal(const Key& key, const Bytes& nonce, std::string_view plain, std::string_view aad = {}) {
    // The context is set up in steps: the cipher, then the nonce length, then key and nonce. The
    // length must come before the nonce, since it decides how many bytes are read from it.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + kTagBytes);
    int len = 0, fin = 0, aad_len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr), 1);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
    // A null output pointer marks this input as associated data: it counts towards the tag but is
    // not encrypted. It has to be passed before the plaintext.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &aad_len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())),
              1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &fin), 1);
    // The tag exists only after the final step. It is written straight after the ciphertext, which
    // in this mode is as long as the plaintext.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out.data() + plain.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Bytes nonce12(std::uint8_t fill = 9) { return Bytes(kNonceBytes, fill); }

// A sealed message as the frame makes it, with its base64 texts kept alive.
struct Message {
    std::string nonce, payload;
    Sealed sealed;
    Message(std::string cmd, std::string type, std::uint64_t frame, std::uint64_t counter, const Bytes& n,
            const Bytes& ciphertext)
        : nonce(tez::base64_encode(n)), payload(tez::base64_encode(ciphertext)) {
        sealed.cmd = std::move(cmd);
        sealed.content_type = std::move(type);
        sealed.frame = frame;
        sealed.counter = counter;
        sealed.nonce_b64 = nonce;
        sealed.payload_b64 = payload;
    }
};

// Seals `plain` for the command and content type given, as the frame would.
Message sealed(const Key& k, std::string_view plain, std::string cmd = "plugin:app|name",
               std::string type = "application/json", std::uint64_t frame = 1, std::uint64_t counter = 1,
               const Bytes& n = nonce12()) {
    // The associated data is computed before the next line moves type and cmd away; in the other
    // order it would be built from moved-from strings.
    const Bytes c = seal(k, n, plain, associated_data(frame, counter, type, cmd));
    return Message(std::move(cmd), std::move(type), frame, counter, n, c);
}

// Searching backwards from position 0 can match only at the start, so this checks that the error
// begins with the common prefix. The part then pins down which refusal it was.
void expect_isolation_error(const tez::Result<Payload>& r, std::string_view part) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(kErrorPrefix, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(part), std::string::npos) << r.error();
}

}  // namespace

TEST(Isolation, DecryptsAndDecodesByContentType) {
    const Key k = test_key();
    const std::string args = R"({"label":"main","path":"C:/Users/ü/doc.docx"})";
    // The temporary Message lives until the end of the full expression, so its texts are still
    // there while open_sealed runs.
    auto j = open_sealed(k, sealed(k, args).sealed);
    ASSERT_TRUE(j.ok()) << j.error();
    EXPECT_EQ(std::get<Json>(*j), Json::parse(args));

    // The length is given because the text starts with a zero byte: three single bytes plus the
    // six of " bytes" make 9.
    const std::string raw("\x00\xff\x10 bytes", 9);
    auto b = open_sealed(k, sealed(k, raw, "plugin:fs|write_file", "application/octet-stream").sealed);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(std::get<Bytes>(*b), Bytes(raw.begin(), raw.end()));

    // An empty plaintext leaves just the tag, the shortest ciphertext that can be opened. It must
    // give empty bytes, not an error.
    auto empty = open_sealed(k, sealed(k, "", "x", "application/octet-stream").sealed);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(std::get<Bytes>(*empty).empty());

    // Arguments whose byte fields travel as raw bytes after the JSON text.
    const std::string mixed = std::string(R"({"path":"/d/a.bin","options":{}})") + '\0' + R"([["data",4],["x",0]])" +
                              '\0' + std::string("\x00\x01\xfe\xff", 4);
    // The plaintext has three parts with zero bytes between them: the JSON arguments, a list of
    // [name, length] pairs, and the raw bytes in list order. Here "data" takes the 4 bytes and "x"
    // takes none, and both become binary fields beside "path".
    auto m = open_sealed(k, sealed(k, mixed, "plugin:fs|write_file", std::string(kArgsWithBytes)).sealed);
    ASSERT_TRUE(m.ok()) << m.error();
    const Json& a = std::get<Json>(*m);
    EXPECT_EQ(a["path"], "/d/a.bin");
    ASSERT_TRUE(a["data"].is_binary());
    const std::vector<std::uint8_t>& data = a["data"].get_binary();
    EXPECT_EQ(data, (std::vector<std::uint8_t>{0, 1, 0xfe, 0xff}));
    EXPECT_TRUE(a["x"].is_binary() && a["x"].get_binary().empty());
}

TEST(Isolation, RefusesWhatCannotBeDecryptedOrDecoded) {
    const Key k = test_key();
    const Bytes n = nonce12();
    const std::string aad = associated_data(1, 1, "application/json", "plugin:app|name");
    const Bytes good = seal(k, n, R"({"a":1})", aad);
    // Command, frame and counter stay fixed to match the associated data above, so a refusal comes
    // from the nonce, the ciphertext or the type passed in.
    const auto open = [&](const Bytes& nonce, const Bytes& c, std::string type = "application/json") {
        return open_sealed(k, Message("plugin:app|name", std::move(type), 1, 1, nonce, c).sealed);
    };
    // The untouched message opens, which shows that the failures below are due to the one thing
    // each of them changes.
    ASSERT_TRUE(open(n, good).ok());

    Bytes flipped = good;
    // One flipped bit in the encrypted text, and below one in the last byte of the tag, are each
    // enough to fail authentication.
    flipped[2] ^= 0x01;
    expect_isolation_error(open(n, flipped), "decryption failed");
    Bytes bad_tag = good;
    bad_tag.back() ^= 0x80;
    expect_isolation_error(open(n, bad_tag), "decryption failed");
    expect_isolation_error(open_sealed(test_key(2), Message("plugin:app|name", "application/json", 1, 1, n, good).sealed),
                           "decryption failed");
    expect_isolation_error(open(nonce12(10), good), "decryption failed");
    // A nonce of the wrong length is reported by its length and not as a failed decryption.
    expect_isolation_error(open(Bytes(11, 9), good), "nonce must be 12 bytes, got 11");
    expect_isolation_error(open(Bytes(16, 9), good), "nonce must be 12 bytes, got 16");
    expect_isolation_error(open(n, Bytes(5, 0)), "shorter than its authentication tag");

    // From here on the messages are sealed correctly and decrypt, so the refusals come from the
    // decoding that follows.
    expect_isolation_error(open(n, seal(k, n, "\xff\xfe{}", aad)), "not UTF-8");
    expect_isolation_error(open(n, seal(k, n, "{not json", aad)), "not JSON");
    // Arguments nested past the bound are refused while they are read, never built as a tree.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    expect_isolation_error(open(n, seal(k, n, deep, aad)), "payload is not JSON: nesting deeper than 512 levels");
    // The JSON part of the mixed format has the same nesting bound. The field list is empty and no
    // bytes follow, so the depth is the only thing wrong.
    const std::string mixed_deep = deep + '\0' + "[]" + '\0';
    const std::string t0(kArgsWithBytes);
    expect_isolation_error(open(n, seal(k, n, mixed_deep, associated_data(1, 1, t0, "plugin:app|name")), t0),
                           "payload is not JSON: nesting deeper than 512 levels");
    // The type is authenticated as text/html too; otherwise the message would fail decryption and
    // never reach the check of its type.
    const std::string html_aad = associated_data(1, 1, "text/html", "plugin:app|name");
    expect_isolation_error(open(n, seal(k, n, "{}", html_aad), "text/html"), "unknown content type text/html");

    // The base64 texts must be exactly base64.
    Message m("plugin:app|name", "application/json", 1, 1, n, good);
    std::string spaced = m.payload;
    // The space goes between two groups of four characters, where a lenient decoder could skip it
    // and still get the right bytes.
    spaced.insert(4, " ");
    m.sealed.payload_b64 = spaced;
    expect_isolation_error(open_sealed(k, m.sealed), "payload is not base64 text");
    // The good payload is put back, so that in the loop below the nonce is the only bad text.
    m.sealed.payload_b64 = m.payload;
    // A 12-byte nonce is 16 characters; padding only at the end, at most two.
    for (const std::string bad : {std::string("AAAA=AAAAAAAAAAA"), std::string("AAAAAAAAAAAAAA=A"),
                                  std::string("AAAAAAAAAAAA===="), std::string("AAAAAAAAAAAAAAA"),
                                  std::string("AAAAAAAAAAAAAA\nA"), std::string("AAAAAAAAAAAAAA\xc3\xa9"),
                                  std::string("AAAAAAAAAAAAAA-_"), std::string("AAAAAAAA\0AAAAAAA", 16)}) {
        // The cases cover misplaced and excess padding, a length that is no multiple of four, a
        // newline, non-ASCII bytes, the URL alphabet's '-' and '_', and an embedded zero byte that
        // a C string would end at.
        m.sealed.nonce_b64 = bad;
        expect_isolation_error(open_sealed(k, m.sealed), "nonce is not base64 text");
    }

    // Field lists that do not match the bytes after them.
    const std::string t(kArgsWithBytes);
    const std::string mixed_aad = associated_data(1, 1, t, "plugin:app|name");
    for (const std::string bad : {std::string("{}"), std::string("{}\0[[\"d\",5]]\0abc", 16),
                                  std::string("{}\0[[\"d\",1]]\0abc", 16), std::string("{}\0[[5,1]]\0a", 11)}) {
        // A list that claims 5 bytes when 3 follow is refused, and so is one that claims 1 and
        // leaves 2 over: the lengths must use up the bytes exactly. A bare "{}" has no separators
        // at all.
        expect_isolation_error(open(n, seal(k, n, bad, mixed_aad), t), "arguments with bytes");
    }
}

TEST(Isolation, MessagesAreBoundToTheirCommandTypeFrameAndCounter) {
    const Key k = test_key();
    const Bytes n = nonce12();
    // Sealed as message 7 of frame 3. The associated data is not sent as such but rebuilt from the
    // message's own fields when it is opened.
    const Bytes c = seal(k, n, R"({"path":"/x"})", associated_data(3, 7, "application/json", "plugin:fs|read_file"));
    ASSERT_TRUE(open_sealed(k, Message("plugin:fs|read_file", "application/json", 3, 7, n, c).sealed).ok());
    // The same ciphertext under anything else that the frame authenticated fails.
    struct Case {
        const char* what;
        Message m;
    };
    // Each case changes a single field and keeps the key, nonce and ciphertext right, so only the
    // associated data can make it fail.
    const Case cases[] = {
        {"moved to another command", Message("plugin:fs|remove", "application/json", 3, 7, n, c)},
        {"relabelled as raw bytes", Message("plugin:fs|read_file", "application/octet-stream", 3, 7, n, c)},
        {"another frame's", Message("plugin:fs|read_file", "application/json", 4, 7, n, c)},
        {"renumbered", Message("plugin:fs|read_file", "application/json", 3, 8, n, c)},
    };
    for (const auto& cs : cases) expect_isolation_error(open_sealed(k, cs.m.sealed), "decryption failed");

    // Raw bytes relabelled as JSON arguments are never parsed.
    const Bytes raw = seal(k, n, R"({"path":"/etc/passwd"})",
                           associated_data(3, 9, "application/octet-stream", "plugin:fs|write_file"));
    expect_isolation_error(open_sealed(k, Message("plugin:fs|write_file", "application/json", 3, 9, n, raw).sealed),
                           "decryption failed");
}

TEST(Isolation, EachMessageIsAcceptedOnce) {
    ReplayGuard g;
    const auto f1 = g.open_frame();
    const auto f2 = g.open_frame();
    EXPECT_NE(f1, f2);
    EXPECT_TRUE(g.accept(f1, 1).ok());
    EXPECT_TRUE(g.accept(f1, 2).ok());
    EXPECT_TRUE(g.accept(f2, 1).ok());  // every frame counts on its own
    EXPECT_TRUE(g.accept(f1, 5).ok());  // a message the page never sent on is skipped
    // The highest counter accepted is 5 for the first frame and 1 for the second, and a counter
    // must be above its frame's highest. So 5 and 2 are repeats, and 0 is refused as well although
    // it was never used.
    for (auto [frame, counter] : {std::pair{f1, 5}, {f1, 2}, {f1, 0}, {f2, 1}}) {
        auto r = g.accept(frame, static_cast<std::uint64_t>(counter));
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("already accepted"), std::string::npos) << r.error();
    }
    // This guard has opened only two frames, and a number it did not hand out is refused with a
    // different text from a repeat.
    auto unknown = g.accept(f2 + 1, 1);
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().find("which this run does not serve"), std::string::npos) << unknown.error();

    // A page that keeps reloading does not make the guard grow; the oldest frames are forgotten.
    ReplayGuard h;
    const auto first = h.open_frame();
    std::uint64_t last = first;
    // After a thousand more frames the first one is refused although none of its counters was ever
    // used, while the newest still works.
    for (int i = 0; i < 1000; ++i) last = h.open_frame();
    EXPECT_FALSE(h.accept(first, 1).ok());
    EXPECT_TRUE(h.accept(last, 1).ok());
}

TEST(Isolation, MessageSizeBound) {
    // The limit is 64 * 1024 * 1024 = 67108864 bytes. The text names the actual size first and the
    // limit second.
    EXPECT_EQ(message_too_large(kMaxMessageBytes + 1),
              "bridge message too large: 67108865 bytes, at most 67108864");
}

TEST(Isolation, KeysAndUuidsAreFreshEachTime) {
    auto a = draw_message_key();
    auto b = draw_message_key();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);

    // The fixed 4 is the version of a random UUID, and the digit from 8 to b carries the variant
    // bits; the letters must be lower case.
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        auto u = random_uuid();
        ASSERT_TRUE(u.ok());
        EXPECT_TRUE(std::regex_match(*u, uuid)) << *u;
        seen.insert(*u);
    }
    // The set drops duplicates, so 16 entries mean that the 16 draws were all different.
    EXPECT_EQ(seen.size(), 16u);
}

TEST(Isolation, InvokeKeyComparison) {
    // The refused keys differ only in their last character or only by text added after a full
    // match, so the comparison has to cover the whole length of both.
    EXPECT_TRUE(invoke_key_matches("0b6c-key", "0b6c-key"));
    EXPECT_FALSE(invoke_key_matches("0b6c-key", "0b6c-kez"));
    EXPECT_FALSE(invoke_key_matches("0b6c-key", "0b6c-key-longer"));
    EXPECT_FALSE(invoke_key_matches("", ""));  // a shell without a key admits nothing
}

TEST(IsolationFrame, InlineScriptHashesAndPlaceholders) {
    const std::string html =
        "<html><head><script nonce=\"__TEZ_SCRIPT_NONCE__\" data-key=\"__TEZ_ISOLATION_KEY__\" "
        "data-origin=\"__TEZ_PAGE_ORIGIN__\" data-frame=\"__TEZ_FRAME_NUMBER__\">first()</script></head>"
        "<body><script src=\"/x.js\"></script><script>second()</script></body></html>";
    // The hashes are over the script text only, so filling the attributes keeps them valid.
    const auto before = inline_script_hashes(html);
    // Three script elements but two hashes: the one with a src attribute has no inline text to
    // hash.
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0], csp_hash("first()"));
    EXPECT_EQ(before[1], csp_hash("second()"));

    Key k{};
    // With every bit set the expected base64 can be worked out by hand. The 256 bits fill 42
    // characters of six ones, each '/', and the last four ones with two zero bits make 111100 =
    // 60, which is '8', followed by one '='.
    k.fill(0xff);
    const std::string page = fill_frame_page(html, "N0nce", k, "tez://localhost", 42);
    EXPECT_EQ(inline_script_hashes(page), before);
    EXPECT_NE(page.find("nonce=\"N0nce\""), std::string::npos);
    EXPECT_NE(page.find("data-key=\"//////////////////////////////////////////8=\""), std::string::npos);
    EXPECT_NE(page.find("data-origin=\"tez://localhost\""), std::string::npos);
    EXPECT_NE(page.find("data-frame=\"42\""), std::string::npos);
    // No placeholder is left over, so each one in the page was recognised and filled.
    EXPECT_EQ(page.find("__TEZ_"), std::string::npos);

    // A known vector: SHA-256 of the empty text.
    EXPECT_EQ(csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(IsolationFrame, StyleHashesNeverSwitchOffUnsafeInline) {
    const std::vector<std::string> h{"'sha256-abc='"};
    // Browsers ignore 'unsafe-inline' in a directive that also holds a hash. Adding one here would
    // block the inline styles the policy means to allow, so the policy comes back unchanged.
    EXPECT_EQ(add_policy_hashes("default-src 'self'; style-src 'self' 'unsafe-inline'", h),
              "default-src 'self'; style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(add_policy_hashes("default-src 'self'; style-src 'self'", h),
              "default-src 'self'; style-src 'self' 'sha256-abc='");
    // Without a style-src directive nothing is added: no new directive appears, and default-src
    // does not receive the hash.
    EXPECT_EQ(add_policy_hashes("default-src 'self'", h), "default-src 'self'");
}
