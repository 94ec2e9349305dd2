#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "minisign_signer.hpp"
#include "test_dirs.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using namespace tez;
using namespace tez::updater;
using tez::test::TempDir;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The smallest file that passes as an executable for this machine, plus a marker.
Bytes fake_executable(const std::string& marker, std::uint16_t machine = EM_X86_64) {
    Elf64_Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS64;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = ET_DYN;
    h.e_machine = machine;
    h.e_version = EV_CURRENT;
    Bytes b(sizeof h);
    std::memcpy(b.data(), &h, sizeof h);
    b.insert(b.end(), marker.begin(), marker.end());
    return b;
}

// Serves fixed answers by URL, as a server would.
struct FakeServer {
    std::map<std::string, FetchResponse> routes;
    std::vector<std::string> asked;
    Fetcher fetcher() {
        return [this](const std::string& url, std::uint64_t max, const FetchProgress& p) -> Result<FetchResponse> {
            asked.push_back(url);
            auto it = routes.find(url);
            if (it == routes.end()) return err("connection refused");
            if (it->second.body.size() > max) return err("too large");
            if (p.on_start) p.on_start(it->second.body.size());
            if (p.on_chunk && !it->second.body.empty()) p.on_chunk(it->second.body.size());
            return it->second;
        };
    }
};

constexpr const char* kEndpoint = "https://updates.test/valuation/helper/update.json";
constexpr const char* kPackageUrl = "https://updates.test/valuation/helper/tez-helper-2.1.0";

std::string manifest_json(const std::string& version, const std::string& signature, const std::string& url = kPackageUrl) {
    nlohmann::ordered_json j{{"version", version},
                     {"notes", "Faster uploads"},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms", {{std::string(platform_key()), {{"url", url}, {"signature", signature}}}}}};
    return j.dump();
}

}  // namespace

TEST(SemVer, PrecedenceFollowsSemverRules) {
    struct Case { const char* a; const char* b; int want; };
    for (auto c : {Case{"2.0.4", "2.0.4", 0}, Case{"2.0.5", "2.0.4", 1}, Case{"2.1.0", "2.0.99", 1},
                   Case{"10.0.0", "9.9.9", 1}, Case{"2.0.4+build.7", "2.0.4", 0}, Case{"2.0.4-rc.1", "2.0.4", -1},
                   Case{"2.0.5-rc.1", "2.0.4", 1}, Case{"1.0.0-alpha", "1.0.0-alpha.1", -1},
                   Case{"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, Case{"1.0.0-beta.2", "1.0.0-beta.11", -1},
                   Case{"1.0.0-rc.1", "1.0.0-beta.11", 1}}) {
        auto a = parse_semver(c.a);
        auto b = parse_semver(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        auto got = compare(*a, *b);
        EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, c.want) << c.a << " vs " << c.b;
        auto back = compare(*b, *a);
        EXPECT_EQ(back < 0 ? -1 : back > 0 ? 1 : 0, -c.want) << c.b << " vs " << c.a;
    }
}

TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
    for (auto s : {"", "2", "2.0", "v2.0.4", "2.0.4.1", "02.0.4", "2.0.04", "2.0.4-", "2.0.4-01", "2.0.4+", "2.0.x",
                   "2.0.4-a..b", " 2.0.4", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semver(s)) << "'" << s << "'";
}

TEST(Minisign, VerifiesWhatTheMinisignToolSigns) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    TempDir dir;
    const auto d = dir.path().string();
    ASSERT_EQ(std::system(("cd '" + d + "' && minisign -G -W -p k.pub -s k.sec >/dev/null").c_str()), 0);
    write_text(dir.path() / "pkg", "package bytes\n");
    ASSERT_EQ(std::system(("cd '" + d + "' && minisign -S -s k.sec -m pkg -x ed.sig -t 'tc one' >/dev/null && "
                           "minisign -S -l -s k.sec -m pkg -x legacy.sig >/dev/null")
                              .c_str()),
              0);
    const auto pub_text = read_text(dir.path() / "k.pub");
    auto key = parse_public_key_base64(base64_encode(test::as_bytes(pub_text)));
    ASSERT_TRUE(key) << key.error();
    const auto data = bytes_of(read_text(dir.path() / "pkg"));
    for (auto [file, prehashed] : {std::pair{"ed.sig", true}, std::pair{"legacy.sig", false}}) {
        auto sig = parse_signature_file(read_text(dir.path() / file));
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->prehashed, prehashed) << file;
        EXPECT_TRUE(verify(*key, *sig, data)) << file;
        auto other = data;
        other.back() ^= 1;
        EXPECT_FALSE(verify(*key, *sig, other)) << file;
    }
    EXPECT_EQ(parse_signature_file(read_text(dir.path() / "ed.sig"))->trusted_comment, "tc one");
}

TEST(Minisign, RefusesTamperingAndOtherKeys) {
    const auto key = test::make_signing_key();
    const auto pk = parse_public_key_base64(test::public_key_base64(key));
    ASSERT_TRUE(pk) << pk.error();
    ASSERT_EQ(test::public_key_base64(key).size(), 152u);
    const auto data = bytes_of("the package");
    for (bool prehashed : {true, false}) {
        const auto sig_text = test::sign_file(key, data, prehashed);
        auto sig = parse_signature_file(sig_text);
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_TRUE(verify(*pk, *sig, data));

        auto changed = data;
        changed[0] ^= 0x20;
        EXPECT_EQ(verify(*pk, *sig, changed).error(), "signature verification failed");

        // Same key id, other key: the id match alone must not pass.
        auto impostor = test::make_signing_key();
        impostor.key_id = key.key_id;
        auto forged = parse_signature_file(test::sign_file(impostor, data, prehashed));
        EXPECT_EQ(verify(*pk, *forged, data).error(), "signature verification failed");

        auto stranger = parse_signature_file(test::sign_file(test::make_signing_key(), data, prehashed));
        EXPECT_NE(verify(*pk, *stranger, data).error().find("another key"), std::string::npos);

        auto relabelled = *sig;
        relabelled.trusted_comment += " file:other";
        EXPECT_EQ(verify(*pk, relabelled, data).error(), "trusted comment signature verification failed");

        auto flipped = *sig;
        flipped.prehashed = !prehashed;
        EXPECT_FALSE(verify(*pk, flipped, data));
    }
}

TEST(Minisign, RefusesMalformedTexts) {
    const auto key = test::make_signing_key();
    const auto good = test::sign_file(key, bytes_of("x"));
    auto lines_of = [](const std::string& s) {
        std::vector<std::string> out;
        std::string cur;
        for (char c : s) {
            if (c == '\n') { out.push_back(cur); cur.clear(); } else cur += c;
        }
        return out;
    };
    auto l = lines_of(good);
    ASSERT_EQ(l.size(), 4u);
    for (const std::string& bad : {std::string(), l[0] + "\n" + l[1] + "\n", l[1] + "\n" + l[0] + "\n" + l[2] + "\n" + l[3],
                                   l[0] + "\n" + l[1] + "x\n" + l[2] + "\n" + l[3], l[0] + "\n" + l[1] + "\ncomment\n" + l[3],
                                   l[0] + "\n" + l[1] + "\n" + l[2] + "\nAAAA\n"})
        EXPECT_FALSE(parse_signature_file(bad)) << bad;
    EXPECT_TRUE(parse_signature_file(l[0] + "\r\n" + l[1] + "\r\n" + l[2] + "\r\n" + l[3] + "\r\n"));

    for (const std::string& bad : {std::string(), std::string("not base64!"), base64_encode(test::as_bytes("one line\n")),
                                   base64_encode(test::as_bytes("untrusted comment: k\nRWQ=\n"))})
        EXPECT_FALSE(parse_public_key_base64(bad)) << bad;
}

TEST(Manifest, RefusesManifestsThatDoNotParse) {
    const std::string plat(platform_key());
    for (const std::string& bad : {std::string("{"), std::string("[]"), std::string("\"2.0.5\""),
                                   std::string(R"({"platforms":{}})"),
                                   std::string(R"({"version":"two","platforms":{}})"),
                                   std::string(R"({"version":"2.0.5"})"),
                                   std::string(R"({"version":"2.0.5","platforms":[]})"),
                                   std::string(R"({"version":"2.0.5","notes":5,"platforms":{}})"),
                                   std::string(R"({"version":"2.0.5","pub_date":"yesterday","platforms":{}})"),
                                   R"({"version":"2.0.5","platforms":{")" + plat + R"(":{"url":"https://x"}}})",
                                   R"({"version":"2.0.5","platforms":{")" + plat + R"(":{"signature":"abc"}}})",
                                   R"({"version":"2.0.5","platforms":{")" + plat + R"(":"https://x"}})",
                                   std::string(R"({"version":"2.0.5","platforms":{"":{"url":"https://x","signature":"abc"}}})")})
        EXPECT_FALSE(parse_manifest(bad)) << bad;
    auto ok = parse_manifest(R"({"version":"2.0.5","notes":null,"pub_date":"2026-12-01T10:00:00.5+01:00","platforms":{}})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(ok->notes);
}

TEST(UpdateCheck, NothingWhenTheManifestIsNotNewer) {
    for (auto v : {"2.0.4", "2.0.3", "1.9.9", "2.0.4+rebuild", "2.0.4-rc.2"}) {
        FakeServer server;
        server.routes[kEndpoint] = {200, bytes_of(manifest_json(v, "c2ln"))};
        auto r = check_for_update(kEndpoint, "2.0.4", server.fetcher());
        ASSERT_TRUE(r) << v << ": " << r.error();
        EXPECT_FALSE(r->has_value()) << v;
        EXPECT_EQ(server.asked, std::vector<std::string>{kEndpoint});
    }
    FakeServer empty;
    empty.routes[kEndpoint] = {204, {}};
    auto r = check_for_update(kEndpoint, "2.0.4", empty.fetcher());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

TEST(UpdateCheck, NewerVersionGivesTheUpdate) {
    FakeServer server;
    const auto text = manifest_json("2.1.0", "c2ln");
    server.routes[kEndpoint] = {200, bytes_of(text)};
    auto r = check_for_update(kEndpoint, "2.0.4", server.fetcher());
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value());
    const auto& u = **r;
    EXPECT_EQ(u.current_version, "2.0.4");
    EXPECT_EQ(u.version, "2.1.0");
    EXPECT_EQ(u.date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(u.body, "Faster uploads");
    EXPECT_EQ(u.raw_json, nlohmann::ordered_json::parse(text));
    EXPECT_EQ(u.package.url, kPackageUrl);
}

TEST(UpdateCheck, FailuresAreErrors) {
    struct Case { const char* name; std::optional<FetchResponse> resp; const char* want; };
    const std::string no_platform = R"({"version":"2.1.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})";
    for (const auto& c : {Case{"unreachable", std::nullopt, "connection refused"},
                          Case{"server error", FetchResponse{500, bytes_of("oops")}, "HTTP 500"},
                          Case{"not found", FetchResponse{404, {}}, "HTTP 404"},
                          Case{"not json", FetchResponse{200, bytes_of("<html>")}, "not valid JSON"},
                          Case{"nested too deep", FetchResponse{200, bytes_of("{\"version\":\"2.1.0\",\"notes\":" +
                                                                              std::string(300'000, '[') + "]}")},
                               "update manifest: not valid JSON: nesting deeper than 512 levels"},
                          Case{"no package here", FetchResponse{200, bytes_of(no_platform)}, "has no package for"}}) {
        FakeServer server;
        if (c.resp) server.routes[kEndpoint] = *c.resp;
        auto r = check_for_update(kEndpoint, "2.0.4", server.fetcher());
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.want), std::string::npos) << c.name << ": " << r.error();
    }
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        target = dir.path() / "tez-helper";
        old_program = fake_executable("version 2.0.4");
        write_text(target, std::string(old_program.begin(), old_program.end()));
        ::chmod(target.c_str(), 0751);
    }
    Update update_for(const Bytes& served, const std::string& signature) {
        server.routes[kPackageUrl] = {200, served};
        server.routes[kEndpoint] = {200, bytes_of(manifest_json("2.1.0", signature))};
        auto r = check_for_update(kEndpoint, "2.0.4", server.fetcher());
        EXPECT_TRUE(r && r->has_value());
        return **r;
    }
    void expect_untouched() {
        EXPECT_EQ(bytes_of(read_text(target)), old_program);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"tez-helper"});
    }

    TempDir dir;
    fs::path target;
    Bytes old_program;
    FakeServer server;
    test::SigningKey key = test::make_signing_key();
    std::vector<nlohmann::ordered_json> events;
    ProgressSink sink = [this](const nlohmann::ordered_json& m) { events.push_back(m); };
};

TEST_F(Install, SignedPackageReplacesTheProgram) {
    for (bool prehashed : {true, false}) {
        const auto pkg = fake_executable(prehashed ? "version 2.1.0 ED" : "version 2.1.0 Ed");
        auto u = update_for(pkg, test::sign_base64(key, pkg, prehashed));
        events.clear();
        auto ok = download_and_install(u, test::public_key_base64(key), server.fetcher(), target, sink);
        ASSERT_TRUE(ok) << ok.error();
        EXPECT_EQ(bytes_of(read_text(target)), pkg);
        struct stat st{};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[0], (nlohmann::ordered_json{{"event", "Started"}, {"data", {{"contentLength", pkg.size()}}}}));
        EXPECT_EQ(events[1], (nlohmann::ordered_json{{"event", "Progress"}, {"data", {{"chunkLength", pkg.size()}}}}));
        EXPECT_EQ(events[2], (nlohmann::ordered_json{{"event", "Finished"}}));
    }
}

TEST_F(Install, RefusedPackagesReplaceNothing) {
    const auto pkg = fake_executable("version 2.1.0");
    const auto good_sig = test::sign_base64(key, pkg);
    auto tampered = pkg;
    tampered.back() ^= 1;
    const Bytes truncated(pkg.begin(), pkg.end() - 3);
    const auto windows_pkg = fake_executable("version 2.1.0", EM_386);
    const auto text_pkg = bytes_of("#!/bin/sh\necho hi\n");
    struct Case { const char* name; Bytes served; std::string signature; std::string pubkey; const char* want; };
    const auto pub = test::public_key_base64(key);
    for (const auto& c : {
             Case{"bad signature", tampered, good_sig, pub, "signature verification failed"},
             Case{"signed by another key", pkg, test::sign_base64(test::make_signing_key(), pkg), pub, "another key"},
             Case{"truncated package", truncated, good_sig, pub, "signature verification failed"},
             Case{"signature not base64", pkg, "%%%", pub, "invalid base64"},
             Case{"no key configured", pkg, good_sig, "", "not configured"},
             Case{"signed, other platform", windows_pkg, test::sign_base64(key, windows_pkg), pub, "another platform"},
             Case{"signed, not an executable", text_pkg, test::sign_base64(key, text_pkg), pub, "not an ELF"},
             // An older package, genuinely signed, offered as 2.1.0.
             Case{"signed as an older version", pkg, test::sign_base64(key, pkg, true, test::release_comment("2.0.3")), pub,
                  "update 2.1.0: the signature is for version 2.0.3"},
             Case{"signed as the running version", pkg, test::sign_base64(key, pkg, true, test::release_comment("2.0.4")),
                  pub, "update 2.1.0: the signature is for version 2.0.4"},
             Case{"signed without a version", pkg, test::sign_base64(key, pkg, true, "timestamp:1700000000\tfile:package"),
                  pub, "update 2.1.0: the signature's trusted comment names no version (expected \"tez-helper 2.1.0 "},
             Case{"signed for another product", pkg, test::sign_base64(key, pkg, true, "other-app 2.1.0"), pub,
                  "names no version"},
             Case{"version as a prefix", pkg, test::sign_base64(key, pkg, true, "tez-helper 2.1.0.1"), pub,
                  "the signature is for version 2.1.0.1"},
         }) {
        auto u = update_for(c.served, c.signature);
        auto ok = download_and_install(u, c.pubkey, server.fetcher(), target, sink);
        ASSERT_FALSE(ok) << c.name;
        EXPECT_NE(ok.error().find(c.want), std::string::npos) << c.name << ": " << ok.error();
        expect_untouched();
    }
}

TEST_F(Install, OnlyANewerVersionThanTheRunningOneIsInstalled) {
    // A description that does not come from a check (or a check that let an
    // older version through) is refused all the same.
    const auto pkg = fake_executable("version 2.0.3");
    for (const char* running : {"2.0.3", "2.1.0"}) {
        Update u = update_for(pkg, test::sign_base64(key, pkg, true, test::release_comment("2.0.3")));
        u.version = "2.0.3";
        u.current_version = running;
        auto ok = download_and_install(u, test::public_key_base64(key), server.fetcher(), target, sink);
        ASSERT_FALSE(ok) << running;
        EXPECT_EQ(ok.error(), std::string("update 2.0.3: not newer than the running version ") + running);
        expect_untouched();
    }
}

TEST_F(Install, DownloadFailureReplacesNothing) {
    const auto pkg = fake_executable("version 2.1.0");
    auto u = update_for(pkg, test::sign_base64(key, pkg));
    server.routes[kPackageUrl] = {404, bytes_of("gone")};
    auto ok = download_and_install(u, test::public_key_base64(key), server.fetcher(), target, sink);
    ASSERT_FALSE(ok);
    EXPECT_NE(ok.error().find("HTTP 404"), std::string::npos) << ok.error();
    server.routes.erase(kPackageUrl);
    EXPECT_FALSE(download_and_install(u, test::public_key_base64(key), server.fetcher(), target, sink));
    expect_untouched();
}
