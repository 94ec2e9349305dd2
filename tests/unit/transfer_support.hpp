#pragma once
// The test service on loopback, its control calls, certificates made with
// openssl and zip archives made with libzip, for the transfer tests.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <zip.h>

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

}  // namespace tez::test
