#include "vault/vault.hpp"
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

namespace tez::vault {
namespace {

std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 8> kMagic{'T', 'E', 'Z', 'V', 'A', 'U', 'L', 'T'};
constexpr std::uint16_t kFormatVersion = 1;
constexpr std::uint8_t kKdfArgon2id13 = 2;
constexpr std::uint8_t kAeadXChaCha20Poly1305 = 1;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kHeaderBytes = 24 + kNonceBytes;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Bounds on what a header may ask for, so a damaged one cannot demand
// gigabytes or minutes before decryption tells it is damaged.
constexpr std::uint32_t kMaxOpslimit = 16;
constexpr std::uint64_t kMaxMemlimit = 1ull << 30;

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == GuardedKey::kSize);
static_assert(crypto_pwhash_ALG_ARGON2ID13 == kKdfArgon2id13);

void put_u32(SecureBytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
template <class T>
T get_le(const std::uint8_t* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
    return v;
}
template <class T>
void set_le(std::uint8_t* p, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_blob(SecureBytes& out, std::span<const std::uint8_t> b) {
    put_u32(out, static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
}
void put_text(SecureBytes& out, const std::string& s) {
    put_blob(out, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

struct Reader {
    std::span<const std::uint8_t> in;
    std::size_t pos = 0;
    bool u32(std::uint32_t& v) {
        if (in.size() - pos < 4) return false;
        v = get_le<std::uint32_t>(in.data() + pos);
        pos += 4;
        return true;
    }
    bool blob(std::span<const std::uint8_t>& b) {
        std::uint32_t n;
        if (!u32(n) || in.size() - pos < n) return false;
        b = in.subspan(pos, n);
        pos += n;
        return true;
    }
    bool text(std::string& s) {
        std::span<const std::uint8_t> b;
        if (!blob(b)) return false;
        s.assign(b.begin(), b.end());
        return true;
    }
};

SecureBytes encode_plain(const VaultData& data) {
    SecureBytes out;
    put_u32(out, static_cast<std::uint32_t>(data.clients.size()));
    for (const auto& [name, records] : data.clients) {
        put_text(out, name);
        put_u32(out, static_cast<std::uint32_t>(records.size()));
        for (const auto& [key, value] : records) {
            put_text(out, key);
            put_blob(out, value);
        }
    }
    return out;
}

Result<VaultData> decode_plain(std::span<const std::uint8_t> plain) {
    Reader r{plain};
    VaultData data;
    std::uint32_t nclients;
    if (!r.u32(nclients)) return err("truncated contents");
    for (std::uint32_t c = 0; c < nclients; ++c) {
        std::string name;
        std::uint32_t nrecords;
        if (!r.text(name) || !r.u32(nrecords)) return err("truncated contents");
        auto& records = data.clients[name];
        for (std::uint32_t i = 0; i < nrecords; ++i) {
            std::string key;
            std::span<const std::uint8_t> value;
            if (!r.text(key) || !r.blob(value)) return err("truncated contents");
            records[key] = SecureBytes(value.begin(), value.end());
        }
    }
    if (r.pos != plain.size()) return err("trailing bytes after contents");
    return data;
}

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::vector<std::uint8_t>>> read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>{};
        return err(fmt::format("read {}: {}", path.string(), os_error_text(errno)));
    }
    // Read straight into the result: no buffer of the file's bytes is left to clear.
    std::vector<std::uint8_t> bytes;
    if (const int e = read_rest(fd.get(), bytes); e != 0)
        return err(fmt::format("read {}: {}", path.string(), os_error_text(e)));
    return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// The salt in the bytes read from `path`, which are cleared.
Result<Salt> salt_from_bytes(std::vector<std::uint8_t>& bytes, const fs::path& path) {
    if (bytes.size() != kSaltBytes) {
        const std::size_t n = bytes.size();
        sodium_memzero(bytes.data(), bytes.size());
        return err(fmt::format("salt file {}: {} bytes, expected {}", path.string(), n, kSaltBytes));
    }
    Salt s;
    std::copy(bytes.begin(), bytes.end(), s.begin());
    sodium_memzero(bytes.data(), bytes.size());
    return s;
}

}  // namespace

Result<Salt> read_salt(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return err(bytes.error());
    if (!*bytes) return err(fmt::format("salt file {} is missing", path.string()));
    return salt_from_bytes(**bytes, path);
}

Result<Salt> read_or_create_salt(const fs::path& path) {
    auto existing = read_file(path);
    if (!existing) return err(existing.error());
    if (*existing) return salt_from_bytes(**existing, path);
    if (auto ok = ensure_sodium(); !ok) return err(ok.error());
    Salt s;
    randombytes_buf(s.data(), s.size());
    auto tmp = write_temp_beside(path, as_text(s));
    sodium_memzero(s.data(), s.size());
    if (!tmp) return err(tmp.error().text());
    // link() refuses to replace: when another writer got there first, its salt wins.
    const int rc = ::link(tmp->c_str(), path.c_str());
    const int e = errno;
    ::unlink(tmp->c_str());
    if (rc != 0 && e != EEXIST) return err(fmt::format("create {}: {}", path.string(), os_error_text(e)));
    sync_dir(path.parent_path());
    return read_salt(path);
}

Result<GuardedKey> derive_key(std::string_view passphrase, const Salt& salt, KdfParams params) {
    return GuardedKey::make([&](std::span<std::uint8_t, GuardedKey::kSize> out) -> Status {
        // Argon2id in libsodium takes a 16-byte salt; BLAKE2b condenses the file's 32 bytes into it.
        std::array<std::uint8_t, crypto_pwhash_SALTBYTES> s16{};
        crypto_generichash(s16.data(), s16.size(), salt.data(), salt.size(), nullptr, 0);
        const int rc = crypto_pwhash(out.data(), out.size(), passphrase.data(), passphrase.size(), s16.data(),
                                     params.opslimit, params.memlimit, crypto_pwhash_ALG_ARGON2ID13);
        sodium_memzero(s16.data(), s16.size());
        if (rc != 0) return err("key derivation failed (out of memory?)");
        return {};
    });
}

Result<std::vector<std::uint8_t>> seal_vault(const VaultData& data, const GuardedKey& key, KdfParams params) {
    if (auto ok = ensure_sodium(); !ok) return err(ok.error());
    const SecureBytes plain = encode_plain(data);
    std::vector<std::uint8_t> out(kHeaderBytes + plain.size() + kTagBytes);
    std::copy(kMagic.begin(), kMagic.end(), out.begin());
    set_le<std::uint16_t>(&out[8], kFormatVersion);
    out[10] = kKdfArgon2id13;
    out[11] = kAeadXChaCha20Poly1305;
    set_le<std::uint32_t>(&out[12], params.opslimit);
    set_le<std::uint64_t>(&out[16], params.memlimit);
    randombytes_buf(&out[24], kNonceBytes);
    unsigned long long clen = 0;
    const int rc = key.with([&](auto k) {
        return crypto_aead_xchacha20poly1305_ietf_encrypt(&out[kHeaderBytes], &clen, plain.data(), plain.size(),
                                                          out.data(), kHeaderBytes, nullptr, &out[24], k.data());
    });
    if (rc != 0) return err("encryption failed");
    out.resize(kHeaderBytes + clen);
    return out;
}

Result<KdfParams> read_vault_params(std::span<const std::uint8_t> file) {
    if (file.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), file.begin()))
        return err("not a vault file");
    if (file.size() < kHeaderBytes + kTagBytes) return err("file is truncated");
    const auto version = get_le<std::uint16_t>(&file[8]);
    if (version != kFormatVersion) return err(fmt::format("unsupported format version {}", version));
    if (file[10] != kKdfArgon2id13 || file[11] != kAeadXChaCha20Poly1305) return err("unsupported algorithms");
    KdfParams p{get_le<std::uint32_t>(&file[12]), get_le<std::uint64_t>(&file[16])};
    if (p.opslimit < crypto_pwhash_OPSLIMIT_MIN || p.opslimit > kMaxOpslimit || p.memlimit < crypto_pwhash_MEMLIMIT_MIN ||
        p.memlimit > kMaxMemlimit)
        return err("key derivation parameters out of range (damaged header?)");
    return p;
}

Result<VaultData> open_vault(std::span<const std::uint8_t> file, const GuardedKey& key) {
    if (auto p = read_vault_params(file); !p) return err(p.error());
    SecureBytes plain(file.size() - kHeaderBytes - kTagBytes);
    unsigned long long plen = 0;
    const int rc = key.with([&](auto k) {
        return crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, &file[kHeaderBytes],
                                                          file.size() - kHeaderBytes, file.data(), kHeaderBytes,
                                                          &file[24], k.data());
    });
    if (rc != 0) return err("cannot decrypt: wrong pass phrase or damaged file");
    plain.resize(plen);
    auto data = decode_plain(plain);
    if (!data) return err("damaged contents: " + data.error());
    return data;
}

Status write_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes) {
    if (auto w = write_file_atomic(path, as_text(bytes)); !w) return err(w.error().text());
    return {};
}

// ---- Vault ----

Result<std::unique_ptr<Vault>> Vault::open(const fs::path& file, std::string_view passphrase, const fs::path& salt_file,
                                           KdfParams new_params) {
    auto bytes = read_file(file);
    if (!bytes) return err(bytes.error());
    if (!*bytes) {
        auto salt = read_or_create_salt(salt_file);
        if (!salt) return err(salt.error());
        auto key = derive_key(passphrase, *salt, new_params);
        sodium_memzero(salt->data(), salt->size());
        if (!key) return err(key.error());
        return std::unique_ptr<Vault>(new Vault(file, salt_file, new_params, std::move(*key), {}));
    }
    auto params = read_vault_params(**bytes);
    if (!params) return err(fmt::format("vault {}: {}", file.string(), params.error()));
    auto salt = read_salt(salt_file);
    if (!salt) return err(fmt::format("vault {} cannot be opened: {}", file.string(), salt.error()));
    auto key = derive_key(passphrase, *salt, *params);
    sodium_memzero(salt->data(), salt->size());
    if (!key) return err(key.error());
    auto data = open_vault(**bytes, *key);
    if (!data) return err(fmt::format("vault {}: {}", file.string(), data.error()));
    return std::unique_ptr<Vault>(new Vault(file, salt_file, *params, std::move(*key), std::move(*data)));
}

Result<bool> Vault::has_passphrase(std::string_view passphrase) const {
    auto salt = read_salt(salt_file_);
    if (!salt) return err(salt.error());
    auto key = derive_key(passphrase, *salt, params_);
    sodium_memzero(salt->data(), salt->size());
    if (!key) return err(key.error());
    std::lock_guard lock(mu_);
    return key->equals(key_);
}

Status Vault::check_loaded(const std::string& client) const {
    if (!loaded_.contains(client)) return err(fmt::format("client '{}' is not loaded", client));
    return {};
}

Status Vault::load_client(const std::string& client) {
    std::lock_guard lock(mu_);
    if (!data_.clients.contains(client)) return err(fmt::format("client '{}' not found in the vault", client));
    loaded_.insert(client);
    return {};
}

Status Vault::create_client(const std::string& client) {
    std::lock_guard lock(mu_);
    // Never replaces a client with an empty one: its records would be lost at the next save.
    if (data_.clients.contains(client)) return err(fmt::format("client '{}' already exists", client));
    data_.clients[client];
    loaded_.insert(client);
    return {};
}

Result<std::optional<SecureBytes>> Vault::get_record(const std::string& client, const std::string& key) const {
    std::lock_guard lock(mu_);
    if (auto ok = check_loaded(client); !ok) return err(ok.error());
    const auto& records = data_.clients.at(client);
    auto it = records.find(key);
    if (it == records.end()) return std::optional<SecureBytes>{};
    return std::optional<SecureBytes>(it->second);
}

Status Vault::put_record(const std::string& client, const std::string& key, SecureBytes value) {
    std::lock_guard lock(mu_);
    if (auto ok = check_loaded(client); !ok) return ok;
    data_.clients.at(client)[key] = std::move(value);
    return {};
}

Result<std::optional<SecureBytes>> Vault::remove_record(const std::string& client, const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto ok = check_loaded(client); !ok) return err(ok.error());
    auto& records = data_.clients.at(client);
    auto it = records.find(key);
    if (it == records.end()) return std::optional<SecureBytes>{};
    std::optional<SecureBytes> old(std::move(it->second));
    records.erase(it);
    return old;
}

Status Vault::save() {
    std::lock_guard lock(mu_);
    auto bytes = seal_vault(data_, key_, params_);
    if (!bytes) return err(fmt::format("save {}: {}", file_.string(), bytes.error()));
    return write_file_atomically(file_, *bytes);
}

}  // namespace tez::vault
