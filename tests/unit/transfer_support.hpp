#pragma once
// The test service on loopback, its control calls, certificates made with
// openssl and zip archives made with libzip, for the transfer tests.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_dirs.hpp"

extern char** environ;

namespace tez::test {

inline std::filesystem::path self_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A plain curl call for the service's control endpoints.
inline std::string control_call(const std::string& url, const std::optional<std::string>& post_body = std::nullopt) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    std::string out;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 10L);
    if (post_body) {
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, post_body->c_str());
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
    }
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &out);
    if (curl_easy_perform(h.get()) != CURLE_OK) throw std::runtime_error("control call failed: " + url);
    return out;
}

// Self-signed certificate for 127.0.0.1 and localhost.
inline void make_self_signed(const std::filesystem::path& dir) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                            "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                            (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
}

// A server certificate for 127.0.0.1 and localhost issued by the given root.
inline void issue_leaf(const std::filesystem::path& dir, const std::string& root_pem, const std::string& root_key) {
    const std::string d = dir.string();
    write_file(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    const std::string cmd = "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout '" + d + "/leaf.key' -out '" +
                            d + "/leaf.csr' >/dev/null 2>&1 && openssl x509 -req -days 2 -in '" + d + "/leaf.csr' -CA '" +
                            root_pem + "' -CAkey '" + root_key + "' -CAcreateserial -CAserial '" + d +
                            "/root.srl' -extfile '" + d + "/ext.cnf' -out '" + d + "/leaf.pem' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed to issue the leaf certificate");
}

class TestService {
public:
    // With HTTPS on a self-signed certificate, or on `cert_and_key` when given.
    explicit TestService(bool with_https = true,
                         std::optional<std::pair<std::filesystem::path, std::filesystem::path>> cert_and_key = {}) {
        fixtures_ = dir_.path() / "fixtures";
        std::filesystem::create_directories(fixtures_ / "attachments");
        const auto port_file = dir_.path() / "ports.json";
        std::string bin = (self_dir() / "support/test-service/tez-test-service").string();
        if (const char* env = std::getenv("TEZ_TEST_SERVICE")) bin = env;
        std::vector<std::string> args = {bin, "--fixtures", fixtures_.string(), "--port-file", port_file.string()};
        if (with_https) {
            if (!cert_and_key) {
                make_self_signed(dir_.path());
                cert_and_key = {dir_.path() / "cert.pem", dir_.path() / "key.pem"};
            }
            for (const char* a : {"--https-port", "0", "--cert"}) args.emplace_back(a);
            args.push_back(cert_and_key->first.string());
            args.emplace_back("--key");
            args.push_back(cert_and_key->second.string());
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + bin);
        for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const auto ports = nlohmann::ordered_json::parse(read_file(port_file));
        port_ = ports["http"].get<int>();
        if (ports.contains("https")) https_port_ = ports["https"].get<int>();
    }
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;
    ~TestService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] int https_port() const { return https_port_; }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] const std::filesystem::path& fixtures() const { return fixtures_; }
    [[nodiscard]] std::filesystem::path cert() const { return dir_.path() / "cert.pem"; }

    void reset() const { control_call(base() + "/__control/reset", std::string("{}")); }
    void behave(const nlohmann::ordered_json& b) const { control_call(base() + "/__control/behaviour", b.dump()); }
    [[nodiscard]] nlohmann::ordered_json requests() const { return nlohmann::ordered_json::parse(control_call(base() + "/__control/requests")); }
    [[nodiscard]] nlohmann::ordered_json state() const { return nlohmann::ordered_json::parse(control_call(base() + "/__control/state")); }

    // attachments/<id>/<name> holding `data`.
    void put_attachment(const std::string& id, const std::string& name, std::string_view data) const {
        std::filesystem::remove_all(fixtures_ / "attachments" / id);
        write_file(fixtures_ / "attachments" / id / name, data);
    }

private:
    TempDir dir_;
    std::filesystem::path fixtures_;
    pid_t pid_ = -1;
    int port_ = 0;
    int https_port_ = 0;
};

struct ZipEntry {
    std::string name;
    std::string data;
    bool directory = false;
    bool store = false;                      // no compression
    std::optional<std::string> password;     // AES-256
};

// Builds an archive with libzip, entries in order.
inline void make_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    std::filesystem::create_directories(path.parent_path());
    int errorp = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errorp);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        zip_int64_t idx;
        if (e.directory) {
            idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
            idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        }
        if (idx < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
        if (e.store) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
        if (e.password &&
            zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, e.password->c_str()) != 0)
            throw std::runtime_error("zip encryption failed");
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

// Raw deflate of `count` zero bytes, made in slices so the input is never whole in memory.
inline std::string deflate_zeros(std::uint64_t count) {
    z_stream zs{};
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buf[1 << 16];
    std::uint64_t left = count;
    int flush = Z_NO_FLUSH;
    do {
        const auto take = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
        left -= take;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        zs.avail_in = take;
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&zs);
    return out;
}

inline std::uint32_t crc_of_zeros(std::uint64_t count) {
    const std::string zeros(1 << 20, '\0');
    uLong crc = crc32(0, nullptr, 0);
    for (std::uint64_t left = count; left > 0;) {
        const auto take = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), take);
        left -= take;
    }
    return static_cast<std::uint32_t>(crc);
}

// An entry of an archive written field by field, so that its directory can say
// what a crafted archive says: sizes that lie, entries sharing data.
struct RawZipEntry {
    std::string name;
    std::string data;        // as stored: raw deflate for method 8
    std::uint16_t method = 0;  // 0 stored, 8 deflate
    std::uint32_t crc = 0;
    std::uint32_t size = 0;  // declared uncompressed size
    int data_of = -1;        // >= 0: no data of its own, the directory points at that entry's
    std::optional<std::uint32_t> local_at;  // no local header written: the directory points at this offset
    bool descriptor = false;  // sizes and CRC in a data descriptor after the data, as streaming writers do
};

// A stored entry with honest sizes and CRC.
inline RawZipEntry raw_stored(std::string name, std::string data) {
    RawZipEntry e;
    e.name = std::move(name);
    e.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    e.size = static_cast<std::uint32_t>(data.size());
    e.data = std::move(data);
    return e;
}

inline std::string raw_zip(const std::vector<RawZipEntry>& entries) {
    auto u16 = [](std::string& s, unsigned v) {
        s += static_cast<char>(v & 0xff);
        s += static_cast<char>((v >> 8) & 0xff);
    };
    auto u32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    std::string out;
    std::vector<std::uint32_t> offsets;
    for (const auto& e : entries) {
        if (e.data_of >= 0) {
            offsets.push_back(offsets.at(static_cast<std::size_t>(e.data_of)));
            continue;
        }
        if (e.local_at) {
            offsets.push_back(*e.local_at);
            continue;
        }
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        u32(out, 0x04034b50);
        u16(out, 20);
        u16(out, e.descriptor ? 8 : 0);
        u16(out, e.method);
        u16(out, 0);
        u16(out, 0x21);
        u32(out, e.descriptor ? 0 : e.crc);
        u32(out, e.descriptor ? 0 : static_cast<std::uint32_t>(e.data.size()));
        u32(out, e.descriptor ? 0 : e.size);
        u16(out, static_cast<unsigned>(e.name.size()));
        u16(out, 0);
        out += e.name;
        out += e.data;
        if (e.descriptor) {
            u32(out, 0x08074b50);
            u32(out, e.crc);
            u32(out, static_cast<std::uint32_t>(e.data.size()));
            u32(out, e.size);
        }
    }
    const auto cd_start = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const auto& owner = e.data_of >= 0 ? entries.at(static_cast<std::size_t>(e.data_of)) : e;
        u32(out, 0x02014b50);
        u16(out, 20);
        u16(out, 20);
        u16(out, owner.descriptor ? 8 : 0);
        u16(out, owner.method);
        u16(out, 0);
        u16(out, 0x21);
        u32(out, e.crc);
        u32(out, static_cast<std::uint32_t>(owner.data.size()));
        u32(out, e.size);
        u16(out, static_cast<unsigned>(e.name.size()));
        u16(out, 0);
        u16(out, 0);
        u16(out, 0);
        u16(out, 0);
        u32(out, 0);
        u32(out, offsets[i]);
        out += e.name;
    }
    const auto cd_size = static_cast<std::uint32_t>(out.size()) - cd_start;
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    u16(out, static_cast<unsigned>(entries.size()));
    u16(out, static_cast<unsigned>(entries.size()));
    u32(out, cd_size);
    u32(out, cd_start);
    u16(out, 0);
    return out;
}

}  // namespace tez::test
