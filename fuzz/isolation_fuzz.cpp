// The isolation frame's envelope: any message the page could post, opened
// with this start's key, fails cleanly; and any plaintext the frame sealed
// with the key decodes by its content type, or is refused cleanly.
#include <openssl/evp.h>

#include <array>
#include <string>

#include "fuzz_support.hpp"
#include "permissions/isolation.hpp"
#include "util/base64.hpp"

namespace iso = tez::isolation;

namespace {

const iso::Key kKey = [] {
    iso::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
}();

// AES-256-GCM as the frame's WebCrypto does it: the tag after the ciphertext.
tez::Bytes seal(const tez::Bytes& nonce, std::string_view plain, std::string_view associated) {
    tez::Bytes out(plain.size() + iso::kTagBytes);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0, aad = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey.data(), nonce.data());
    EVP_EncryptUpdate(ctx, nullptr, &aad, reinterpret_cast<const unsigned char*>(associated.data()),
                      static_cast<int>(associated.size()));
    EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(iso::kTagBytes), out.data() + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

bool refused_cleanly(const tez::Result<tez::Payload>& r) {
    return !r && r.error().rfind(iso::kErrorPrefix, 0) == 0;
}

// The next line of `in`, taken off it.
std::string_view take_line(std::string_view& in) {
    const auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tez::fuzz::check;
    std::string_view in = tez::fuzz::text(data, size);
    if (in.empty()) return 0;
    const unsigned mode = static_cast<unsigned char>(in[0]) % 5;
    in.remove_prefix(1);
    if (mode == 0) {
        // A message as posted: nonce, payload, content type and command, one a line.
        iso::Sealed m;
        m.nonce_b64 = take_line(in);
        m.payload_b64 = take_line(in);
        m.content_type = std::string(take_line(in));
        m.cmd = std::string(in);
        check(refused_cleanly(iso::open_sealed(kKey, m)), "a forged message is refused cleanly");
        return 0;
    }
    // A plaintext the frame sealed for a command, in one of the content types.
    static constexpr std::array<std::string_view, 4> kTypes = {"application/json", "application/octet-stream",
                                                               iso::kArgsWithBytes, "text/plain"};
    const std::string_view type = kTypes[mode - 1];
    const tez::Bytes nonce(iso::kNonceBytes, 9);
    const std::string cmd = "plugin:fs|write_file";
    const tez::Bytes sealed = seal(nonce, in, iso::associated_data(3, 5, type, cmd));
    const std::string nonce_b64 = tez::base64_encode(std::span<const std::uint8_t>(nonce));
    const std::string payload_b64 = tez::base64_encode(std::span<const std::uint8_t>(sealed));
    iso::Sealed m{cmd, std::string(type), 3, 5, nonce_b64, payload_b64};
    auto r = iso::open_sealed(kKey, m);
    if (type == "application/octet-stream") {
        check(r.ok() && std::holds_alternative<tez::Bytes>(*r), "bytes come back as bytes");
        const auto& b = std::get<tez::Bytes>(*r);
        check(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) == in, "bytes unchanged");
    } else if (!r) {
        check(refused_cleanly(r), "a refusal names the isolation pattern");
    }
    // Sealed for another command, the same message is refused.
    m.cmd = "plugin:fs|remove";
    check(refused_cleanly(iso::open_sealed(kKey, m)), "the command is authenticated");
    return 0;
}
