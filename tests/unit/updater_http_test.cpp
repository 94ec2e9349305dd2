// The updater against a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <elf.h>
#include <httplib.h>

#include <fstream>

#include "loopback_server.hpp"
#include "minisign_signer.hpp"
#include "net/http_client.hpp"
#include "test_dirs.hpp"
#include "updater/http_fetch.hpp"
#include "updater/manifest.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using namespace tez;
using namespace tez::updater;

namespace {

Bytes read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

Bytes executable(std::size_t size, char fill) {
    Elf64_Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS64;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_type = ET_EXEC;
    h.e_machine = EM_X86_64;
    Bytes b(size, static_cast<std::uint8_t>(fill));
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

class LoopbackUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        package = executable(300 * 1024, 'n');  // several body chunks
        server->Get("/valuation/helper/update.json", [this](const httplib::Request&, httplib::Response& res) {
            ++manifest_hits;
            res.set_content(manifest, "application/json");
        });
        server->Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(package.begin(), package.end()), "application/octet-stream");
        });
        // Announces the whole length, then the connection drops half way.
        server->Get("/cut", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(package.size(), "application/octet-stream",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset >= package.size() / 2) return false;
                                         sink.write(reinterpret_cast<const char*>(package.data()), package.size() / 2);
                                         return true;
                                     });
        });
        port = server.start();
        ASSERT_GT(port, 0);

        target = dir.path() / "tez-helper";
        old_program = executable(1000, 'o');
        std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(old_program.data()), old_program.size());
        fs::permissions(target, fs::perms::owner_all);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    void offer(const std::string& path, const std::string& signature) {
        manifest = nlohmann::ordered_json{{"version", "2.1.0"},
                                  {"pub_date", "2026-12-01T10:00:00Z"},
                                  {"platforms", {{std::string(platform_key()), {{"url", base() + path}, {"signature", signature}}}}}}
                       .dump();
    }

    test::LoopbackServer<> server;
    int port = 0;
    std::string manifest;
    int manifest_hits = 0;
    Bytes package;
    test::TempDir dir;
    fs::path target;
    Bytes old_program;
    test::SigningKey key = test::make_signing_key();
    Fetcher fetch = http_fetcher(FetchPolicy{.require_https = false});
};

}  // namespace

TEST_F(LoopbackUpdate, FoundDownloadedVerifiedAndInstalled) {
    offer("/pkg", test::sign_base64(key, package));
    auto found = check_for_update(base() + "/valuation/helper/update.json", "2.0.4", fetch);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(manifest_hits, 1);

    std::vector<nlohmann::ordered_json> events;
    auto ok = download_and_install(**found, test::public_key_base64(key), fetch, target,
                                   [&](const nlohmann::ordered_json& m) { events.push_back(m); });
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(read_bytes(target), package);

    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (nlohmann::ordered_json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    EXPECT_EQ(events.back(), (nlohmann::ordered_json{{"event", "Finished"}}));
    std::size_t sum = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i]["event"], "Progress");
        sum += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(sum, package.size());
}

TEST_F(LoopbackUpdate, NotNewerMeansNoDownload) {
    offer("/pkg", test::sign_base64(key, package));
    auto j = nlohmann::ordered_json::parse(manifest);
    j["version"] = "2.0.4";
    manifest = j.dump();
    auto found = check_for_update(base() + "/valuation/helper/update.json", "2.0.4", fetch);
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value());
}

TEST_F(LoopbackUpdate, RefusalsOverTheWireReplaceNothing) {
    struct Case { const char* name; std::string path; std::string signature; const char* want; };
    auto tampered = package;
    tampered[5000] ^= 1;
    for (const auto& c : {Case{"cut connection", "/cut", test::sign_base64(key, package), "for url"},
                          Case{"bad signature", "/pkg", test::sign_base64(key, tampered), "signature verification failed"},
                          Case{"another key", "/pkg", test::sign_base64(test::make_signing_key(), package), "another key"},
                          Case{"missing package", "/nothing", test::sign_base64(key, package), "HTTP 404"}}) {
        offer(c.path, c.signature);
        auto found = check_for_update(base() + "/valuation/helper/update.json", "2.0.4", fetch);
        ASSERT_TRUE(found && found->has_value()) << c.name;
        auto ok = download_and_install(**found, test::public_key_base64(key), fetch, target, {});
        ASSERT_FALSE(ok) << c.name;
        EXPECT_NE(ok.error().find(c.want), std::string::npos) << c.name << ": " << ok.error();
        EXPECT_EQ(read_bytes(target), old_program) << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.name;
    }
    manifest = "{\"version\": \"2.1.0\", \"platforms\": ";
    auto broken = check_for_update(base() + "/valuation/helper/update.json", "2.0.4", fetch);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("not valid JSON"), std::string::npos) << broken.error();
}

TEST_F(LoopbackUpdate, FetcherRefusesPlainHttpAndOversizedBodies) {
    auto strict = http_fetcher();
    auto r = strict(base() + "/pkg", 1 << 30, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "only https URLs are accepted");
    auto small = fetch(base() + "/pkg", 1000, {});
    ASSERT_FALSE(small);
    EXPECT_NE(small.error().find("larger than 1000 bytes"), std::string::npos) << small.error();
}

TEST(UpdaterHttps, ManifestFromAnUntrustedServerIsRefused) {
    test::TempDir dir;
    const auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                            "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" + key.string() +
                            "' -out '" + cert.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    test::LoopbackServer<httplib::SSLServer> server(cert.c_str(), key.c_str());
    ASSERT_TRUE(server->is_valid());
    int hits = 0;
    server->Get("/valuation/helper/update.json", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content(R"({"version":"9.0.0","platforms":{}})", "application/json");
    });
    const int port = server.start();
    ASSERT_GT(port, 0);

    // A certificate that chains to none of the program's roots ends the exchange before any request.
    auto r = check_for_update("https://127.0.0.1:" + std::to_string(port) + "/valuation/helper/update.json", "2.0.4",
                              http_fetcher());
    server.stop();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
    EXPECT_EQ(hits, 0);
}

// The whole road over TLS. Needs a build that trusts a test root and the
// server certificate it signed (tests/support/make-test-tls.sh, then
// -DTEZ_TEST_EXTRA_ROOT=DIR/root.pem and TEZ_TEST_TLS_DIR=DIR when testing).
TEST(UpdaterHttps, InstallsFromATrustedLoopbackServer) {
    const char* tls = std::getenv("TEZ_TEST_TLS_DIR");
    if (!tls) GTEST_SKIP() << "TEZ_TEST_TLS_DIR not set";
    const fs::path d(tls);
    std::ifstream rf(d / "root.pem");
    const std::string root((std::istreambuf_iterator<char>(rf)), std::istreambuf_iterator<char>());
    if (root.empty() || net::trusted_roots_pem().find(root.substr(0, 200)) == std::string_view::npos)
        GTEST_SKIP() << "this build does not trust " << (d / "root.pem").string();

    test::LoopbackServer<httplib::SSLServer> server((d / "server.pem").c_str(), (d / "server.key").c_str());
    ASSERT_TRUE(server->is_valid());
    const auto key = test::make_signing_key();
    const auto package = executable(64 * 1024, 's');
    std::string manifest;
    server->Get("/valuation/helper/update.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(manifest, "application/json");
    });
    server->Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(package.begin(), package.end()), "application/octet-stream");
    });
    const int port = server.start();
    ASSERT_GT(port, 0);
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    manifest = nlohmann::ordered_json{{"version", "2.1.0"},
                              {"platforms", {{std::string(platform_key()),
                                              {{"url", base + "/pkg"}, {"signature", test::sign_base64(key, package)}}}}}}
                   .dump();

    test::TempDir dir;
    const auto target = dir.path() / "tez-helper";
    const auto old = executable(100, 'o');
    std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(old.data()), old.size());
    auto found = check_for_update(base + "/valuation/helper/update.json", "2.0.4", http_fetcher());
    Status installed = err("not run");
    if (found && found->has_value())
        installed = download_and_install(**found, test::public_key_base64(key), http_fetcher(), target, {});
    server.stop();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_bytes(target), package);
}
