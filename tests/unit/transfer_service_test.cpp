// The three transfer commands against the test service on loopback.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app_identity.hpp"
#include "base/app_handle.hpp"
#include "commands/transfer.hpp"
#include "commands/transfer_commands.hpp"
#include "data_dir/leftovers.hpp"
#include "log/log.hpp"
#include "log_capture.hpp"
#include "loopback_server.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "util/files.hpp"
#include "test_dirs.hpp"
#include "util/clock.hpp"
#include "stamp_support.hpp"
#include "transfer_support.hpp"

namespace {
// While set, closing a descriptor whose file has this name fails with EIO
// (after really closing it), as a full disk or a network folder can.
std::atomic<const char*> fail_close_of{nullptr};
}  // namespace

// The program's close() calls come here in this test binary.
extern "C" int close(int fd) {
    using CloseFn = int (*)(int);
    static const auto real = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
    if (const char* name = fail_close_of.load()) {
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            const char* base = std::strrchr(target, '/');
            if (base && std::strcmp(base + 1, name) == 0) {
                real(fd);
                errno = EIO;
                return -1;
            }
        }
    }
    return real(fd);
}

namespace {

namespace fs = std::filesystem;
using tez::ErrorCode;
using tez::Json;
using tez::test::TestService;

std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

std::string sha256(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Index of a header in a recorded request, or -1.
int header_index(const Json& rec, std::string_view name) {
    const auto& hs = rec["headers"];
    for (std::size_t i = 0; i < hs.size(); ++i)
        if (hs[i][0].get<std::string>() == name) return static_cast<int>(i);
    return -1;
}
std::optional<std::string> header_of(const Json& rec, std::string_view name) {
    const int i = header_index(rec, name);
    if (i < 0) return std::nullopt;
    return rec["headers"][static_cast<std::size_t>(i)][1].get<std::string>();
}

void expect_three_headers_in_order(const Json& rec, const std::string& key) {
    const int a = header_index(rec, "Authorization");
    const int b = header_index(rec, "x-tez-app-id");
    const int c = header_index(rec, "x-tez-app-version");
    ASSERT_GE(a, 0);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(header_of(rec, "Authorization"), "Bearer " + key);
    EXPECT_EQ(header_of(rec, "x-tez-app-id"), "tez-helper");
    EXPECT_EQ(header_of(rec, "x-tez-app-version"), tez::identity::kVersion);
    EXPECT_EQ(header_index(rec, "Accept-Encoding"), -1);
    EXPECT_EQ(header_index(rec, "Expect"), -1);
}

int closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

class Transfers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
        svc = new TestService(true);
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }
    void SetUp() override {
        svc->reset();
        app.data_dir.dir = fs::canonical(data.path());
        dest = (data.path() / "Staging" / "valuations" / "V-1" / "Editing").string();
        fs::create_directories(fs::path(dest).parent_path());
    }
    void TearDown() override {
        tez::set_transfer_timeouts_for_tests(std::nullopt);
        tez::set_zip_entry_hook_for_tests({});
    }

    std::string url(const std::string& path) const { return svc->base() + path; }
    // The recorded requests for one path: a connection cut in an earlier test
    // may be recorded after this test's reset.
    static Json requests_to(const std::string& path) {
        Json out = Json::array();
        for (const auto& rec : svc->requests())
            if (rec["path"] == path) out.push_back(rec);
        return out;
    }
    static std::string edit(const std::string& id) { return "/api/attachment/" + id + "/edit"; }

    static TestService* svc;
    tez::test::TempDir data;
    tez::AppHandle app;
    std::string dest;
};
TestService* Transfers::svc = nullptr;

// ---- download_file ----

TEST_F(Transfers, DownloadWritesTheBodyAndRepliesInOrder) {
    const std::string body = random_bytes(3 * 1024 * 1024 + 17);
    svc->put_attachment("7", "report.docx", body);
    auto r = tez::download_file(app, url(edit("7")), "key-1", dest);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)["localPath"], dest + "/report.docx");
    EXPECT_EQ((*r)["filename"], "report.docx");
    EXPECT_EQ((*r)["mimetype"], "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_EQ((*r)["size"], body.size());
    EXPECT_TRUE(tez::test::read_file(dest + "/report.docx") == body);
    EXPECT_EQ(names_in(dest), std::vector<std::string>{"report.docx"});

    auto again = tez::download_file(app, url(edit("7")), "key-1", dest + "/");
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ((*again)["localPath"], dest + "/report (1).docx");
    EXPECT_EQ(names_in(dest), (std::vector<std::string>{"report (1).docx", "report.docx"}));

    const auto reqs = svc->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_EQ(reqs[0]["target"], edit("7"));
    expect_three_headers_in_order(reqs[0], "key-1");
}

TEST_F(Transfers, DownloadNamesAndTypesFromTheHeaders) {
    struct Case {
        Json behaviour;
        std::string filename;
        std::string mimetype;
    };
    const std::vector<Case> cases = {
        {{{"content_disposition", nullptr}}, "download", "text/plain"},
        {{{"content_disposition", "attachment; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\""}}, "r\xc3\xa9sum\xc3\xa9.pdf",
         "text/plain"},
        {{{"content_disposition",
           "attachment; filename=\"\xc3\x89valuation \xc3\xa9t\xc3\xa9 \xe2\x80\x93 n\xc2\xb0" "3.docx\""}},
         "\xc3\x89valuation \xc3\xa9t\xc3\xa9 \xe2\x80\x93 n\xc2\xb0" "3.docx", "text/plain"},
        {{{"content_disposition",
           "attachment; filename=\"Evaluation ete - n3.docx\"; filename*=UTF-8''%C3%89valuation%20%C3%A9t%C3%A9.docx"}},
         "\xc3\x89valuation \xc3\xa9t\xc3\xa9.docx", "text/plain"},
        {{{"content_disposition", "attachment; filename*=UTF-8''..%2F..%2Fevil.exe"}}, "____evil.exe", "text/plain"},
        {{{"content_disposition", "attachment; filename=\"a\x01b.txt\""}}, "download", "text/plain"},
        {{{"content_disposition", "attachment; filename=\"..\\..\\evil.exe\""}}, "____evil.exe", "text/plain"},
        {{{"content_disposition", "attachment; filename=\"C:\\Users\\x\\doc.docx\""}}, "C__Users_x_doc.docx", "text/plain"},
        {{{"content_disposition", "attachment; filename=a/b.txt; x=1"}, {"content_type", "text/csv; charset=UTF-8"}},
         "a_b.txt", "text/csv; charset=UTF-8"},
        {{{"content_type", nullptr}}, "note.txt", "application/octet-stream"},
        {{{"content_type", ""}}, "note.txt", ""},
        {{{"content_type", "text/plain; name=\"\xc3\xa9\""}}, "note.txt", "application/octet-stream"},
    };
    svc->put_attachment("20", "note.txt", "hello");
    fs::create_directories(dest);
    int n = 0;
    for (const auto& c : cases) {
        Json b = c.behaviour;
        b["path"] = edit("20");
        if (!b.contains("content_type")) b["content_type"] = "text/plain";
        svc->behave(b);
        const std::string d = dest + "/case" + std::to_string(n++);
        auto r = tez::download_file(app, url(edit("20")), "k", d);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ((*r)["filename"], c.filename) << b.dump();
        EXPECT_EQ((*r)["mimetype"], c.mimetype) << b.dump();
        EXPECT_EQ(names_in(d), std::vector<std::string>{c.filename});
        EXPECT_EQ(tez::test::read_file(fs::path(d) / c.filename), "hello");
    }
}

TEST_F(Transfers, OfficeDocumentsArriveWithTheirMediaTypes) {
    struct Case { std::string name, type; };
    const std::vector<Case> cases = {
        {"letter.odt", "application/vnd.oasis.opendocument.text"},
        {"sheet.ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"slides.odp", "application/vnd.oasis.opendocument.presentation"},
        {"old.doc", "application/msword"},
        {"report.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"book.xls", "application/vnd.ms-excel"},
        {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"notes.rtf", "application/rtf"},
        {"blob.xyz", "application/octet-stream"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = std::to_string(40 + n++);
        svc->put_attachment(id, c.name, "bytes");
        auto r = tez::download_file(app, url(edit(id)), "k", dest);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ((*r)["filename"], c.name);
        EXPECT_EQ((*r)["mimetype"], c.type) << c.name;
    }
}

TEST_F(Transfers, DownloadEmptyBodyGivesAnEmptyFile) {
    svc->put_attachment("8", "empty.txt", "");
    auto r = tez::download_file(app, url(edit("8")), "k", dest);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)["size"], 0);
    EXPECT_EQ(fs::file_size(dest + "/empty.txt"), 0u);
}

TEST_F(Transfers, DownloadStatusFailuresCreateNothing) {
    struct Case {
        Json behaviour;
        ErrorCode code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"status", 204}}, ErrorCode::FILE_NOT_FOUND, "no content"},
        {{{"status", 401}, {"body", "Unauthorized"}}, ErrorCode::AUTH_MISSING, "HTTP 401: Unauthorized"},
        {{{"status", 401}}, ErrorCode::AUTH_MISSING, "HTTP 401"},
        {{{"status", 403}, {"body", ""}}, ErrorCode::AUTH_MISSING, "HTTP 403"},
        {{{"status", 403}, {"body", "no"}}, ErrorCode::AUTH_MISSING, "HTTP 403: no"},
        {{{"status", 404}, {"body", "Attachment not found"}}, ErrorCode::FILE_NOT_FOUND, "HTTP 404: Attachment not found"},
        {{{"status", 404}}, ErrorCode::FILE_NOT_FOUND, "HTTP 404"},
        {{{"status", 500}, {"body", "boom"}}, ErrorCode::DOWNLOAD_FAILED, "HTTP 500: boom"},
        {{{"status", 500}, {"body", "   "}}, ErrorCode::DOWNLOAD_FAILED, "HTTP 500:    "},
        {{{"status", 500}}, ErrorCode::DOWNLOAD_FAILED, "HTTP 500"},
        // A body that cannot be read whole counts as empty.
        {{{"status", 500}, {"body", std::string(5000, 'x')}, {"truncate_after", 100}}, ErrorCode::DOWNLOAD_FAILED, "HTTP 500"},
        {{{"status", 503}, {"body_file", (svc->fixtures() / "latin1.txt").string()},
          {"content_type", "text/plain; charset=iso-8859-1"}},
         ErrorCode::DOWNLOAD_FAILED, "HTTP 503: caf\xc3\xa9"},
    };
    svc->put_attachment("9", "doc.pdf", "pdf");
    tez::test::write_file(svc->fixtures() / "latin1.txt", "caf\xe9");
    for (const auto& c : cases) {
        Json b = c.behaviour;
        b["path"] = edit("9");
        svc->behave(b);
        auto r = tez::download_file(app, url(edit("9")), "k", dest);
        ASSERT_FALSE(r.ok()) << b.dump();
        EXPECT_EQ(r.error().code, c.code) << b.dump();
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_FALSE(fs::exists(dest)) << b.dump();
    }
}

TEST_F(Transfers, DownloadNetworkFailures) {
    // Nothing listens: no connection.
    const int port = closed_port();
    auto refused = tez::download_file(app, fmt::format("http://127.0.0.1:{}/api/attachment/1/edit", port), "k", dest);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::NETWORK_ERROR);
    EXPECT_EQ(refused.error().message.rfind(fmt::format("error sending request for url (http://127.0.0.1:{}/api/attachment/1/edit)", port), 0), 0u)
        << refused.error().message;

    // A self-signed certificate is refused, also when OpenSSL's own store
    // settings would trust it: only the built-in roots count.
    tez::test::ScopedEnv cert_file("SSL_CERT_FILE", svc->cert().string());
    tez::test::ScopedEnv cert_dir("SSL_CERT_DIR", svc->cert().parent_path().string());
    auto tls = tez::download_file(app, fmt::format("https://127.0.0.1:{}{}", svc->https_port(), edit("1")), "k", dest);
    ASSERT_FALSE(tls.ok());
    EXPECT_EQ(tls.error().code, ErrorCode::NETWORK_ERROR);
    // Verification ran against the loaded roots (not a failure to load them).
    EXPECT_NE(tls.error().message.find("self-signed certificate"), std::string::npos) << tls.error().message;

    // Head too late, and body too slow, for the overall time-out.
    tez::set_transfer_timeouts_for_tests(tez::TransferTimeouts{std::chrono::seconds(5), std::chrono::milliseconds(800),
                                                               std::chrono::milliseconds(800)});
    svc->put_attachment("2", "slow.bin", random_bytes(20000));
    svc->behave({{"path", edit("2")}, {"delay_ms", 2000}, {"times", 1}});
    auto late = tez::download_file(app, url(edit("2")), "k", dest);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().code, ErrorCode::NETWORK_ERROR) << late.error().message;

    svc->behave({{"path", edit("2")}, {"chunk_size", 1000}, {"chunk_delay_ms", 200}});
    auto slow = tez::download_file(app, url(edit("2")), "k", dest);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().code, ErrorCode::NETWORK_ERROR) << slow.error().message;
    EXPECT_EQ(names_in(dest), std::vector<std::string>{}) << "no partial or temporary file stays";
}

TEST_F(Transfers, HttpsToTheTestRootIsAccepted) {
#if !defined(TEZ_TEST_ROOT_PEM) || !defined(TEZ_TEST_ROOT_KEY)
    GTEST_SKIP() << "built without TEZ_TEST_EXTRA_ROOT and TEZ_TEST_EXTRA_ROOT_KEY";
#else
    tez::test::TempDir certs;
    tez::test::issue_leaf(certs.path(), TEZ_TEST_ROOT_PEM, TEZ_TEST_ROOT_KEY);
    TestService tls(true, std::pair{certs.path() / "leaf.pem", certs.path() / "leaf.key"});
    tls.put_attachment("1", "secure.txt", "over tls");
    auto r = tez::download_file(app, fmt::format("https://127.0.0.1:{}{}", tls.https_port(), edit("1")), "k", dest);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(tez::test::read_file((*r)["localPath"].get<std::string>()), "over tls");
#endif
}

// A transfer that began over https never takes its body over plain http: a
// redirect there is refused, whichever download follows it; plain http to a
// local host, and https onwards, are followed as before.
TEST_F(Transfers, HttpsTransfersRefuseARedirectToPlainHttp) {
#if !defined(TEZ_TEST_ROOT_PEM) || !defined(TEZ_TEST_ROOT_KEY)
    GTEST_SKIP() << "built without TEZ_TEST_EXTRA_ROOT and TEZ_TEST_EXTRA_ROOT_KEY";
#else
    tez::test::TempDir certs;
    tez::test::issue_leaf(certs.path(), TEZ_TEST_ROOT_PEM, TEZ_TEST_ROOT_KEY);
    TestService tls(true, std::pair{certs.path() / "leaf.pem", certs.path() / "leaf.key"});
    const std::string http = fmt::format("http://127.0.0.1:{}", tls.port());
    const std::string https = fmt::format("https://127.0.0.1:{}", tls.https_port());
    tls.put_attachment("7", "doc.txt", "the document");
    const fs::path zip = tls.fixtures() / "zips/valuations/V-1.zip";
    tez::test::make_zip(zip, {{"site.txt", "site"}});
    const std::string zip_path = "/api/attachment/helper-zip/valuations/V-1";
    const std::string attachments = (data.path() / "Staging" / "valuations" / "V-1" / "Attachments").string();

    struct Case {
        bool zip;
        std::string start;  // the first hop's origin
        std::string to;     // where its redirect points
        bool followed;
    };
    const std::vector<Case> cases = {
        {false, https, http, false}, {true, https, http, false}, {false, https, https, true},
        {true, https, https, true},  {false, http, https, true},  {false, http, http, true},
    };
    int id = 70;
    for (const auto& c : cases) {
        const std::string from = c.zip ? "/api/attachment/helper-zip/valuations/R-" + std::to_string(id++)
                                       : edit(std::to_string(id++));
        const std::string target = c.to + (c.zip ? zip_path : edit("7"));
        SCOPED_TRACE(c.start + from + " -> " + target);
        fs::remove_all(attachments);
        fs::remove_all(dest);
        tls.reset();
        tls.behave({{"path", from}, {"redirect", target}});
        auto r = c.zip ? tez::download_and_extract_zip(app, c.start + from, "k", attachments)
                       : tez::download_file(app, c.start + from, "k", dest);
        std::size_t reached = 0;
        for (const auto& rec : tls.requests()) reached += rec["path"] == (c.zip ? zip_path : edit("7"));
        if (c.followed) {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(reached, 1u);
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, ErrorCode::DOWNLOAD_FAILED);
        EXPECT_EQ(r.error().message, fmt::format("error following redirect for url ({}): redirect from https to plain "
                                                 "http: {}",
                                                 c.start + from, target));
        EXPECT_EQ(reached, 0u) << "nothing is asked of the plain http side";
        EXPECT_EQ(names_in(c.zip ? attachments : dest), std::vector<std::string>{});
    }
#endif
}

TEST_F(Transfers, DownloadDroppedConnectionsLeaveNoFile) {
    svc->put_attachment("3", "big.bin", random_bytes(2 * 1024 * 1024));
    svc->behave({{"path", edit("3")}, {"truncate_after", 700000}});
    auto cut = tez::download_file(app, url(edit("3")), "k", dest);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().code, ErrorCode::DOWNLOAD_FAILED);
    EXPECT_EQ(cut.error().message.rfind("request or response body error for url (", 0), 0u) << cut.error().message;
    EXPECT_EQ(names_in(dest), std::vector<std::string>{});

    svc->behave({{"path", edit("3")}, {"drop", true}});
    auto dropped = tez::download_file(app, url(edit("3")), "k", dest);
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().code, ErrorCode::DOWNLOAD_FAILED);
    EXPECT_EQ(dropped.error().message.rfind("error sending request for url (", 0), 0u) << dropped.error().message;
    EXPECT_EQ(names_in(dest), std::vector<std::string>{});
}

TEST_F(Transfers, RefusedBeforeAnythingIsSent) {
    svc->put_attachment("4", "a.txt", "a");
    struct Case {
        std::string url, token, dest;
        std::string message;
    };
    const std::vector<Case> cases = {
        {url(edit("4")), "line\nbreak", dest, "builder error"},
        {url(edit("4")), std::string("nul\0x", 5), dest, "builder error"},
        {url(edit("4")), "k", "/etc/tez", "path not inside data directory: /etc/tez"},
        {fmt::format("http://172.16.0.1:{}{}", svc->port(), edit("4")), "k", dest, "host not allowed: 172.16.0.1"},
        {fmt::format("ftp://localhost:{}/x", svc->port()), "k", dest,
         fmt::format("builder error for url (ftp://localhost:{}/x): URL scheme is not allowed", svc->port())},
    };
    for (const auto& c : cases) {
        auto r = tez::download_file(app, c.url, c.token, c.dest);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, ErrorCode::DOWNLOAD_FAILED);
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(svc->requests().size(), 0u);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Transfers, TheCheckedHostIsTheHostReached) {
    // A backslash ends the authority for http URLs: the host is 127.0.0.1, and
    // the rest is path. The request must reach 127.0.0.1, not the name after "@".
    svc->put_attachment("5", "a.txt", "a");
    const std::string u = fmt::format("http://127.0.0.1:{}\\@evil{}/api/attachment/5/edit", svc->port(),
                                      std::string(tez::service_domain_suffix()));
    auto r = tez::download_file(app, u, "secret", dest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::FILE_NOT_FOUND);
    const std::string path = fmt::format("/@evil{}/api/attachment/5/edit", tez::service_domain_suffix());
    const auto reqs = requests_to(path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["target"], path);
}

TEST_F(Transfers, RedirectsStayOnAllowedHostsAndKeepTheKeyHome) {
    svc->put_attachment("7", "report.docx", "doc");
    // Same host, relative Location: followed with the key.
    svc->behave({{"path", edit("30")}, {"redirect", edit("7")}});
    auto same = tez::download_file(app, url(edit("30")), "key", dest);
    ASSERT_TRUE(same.ok()) << same.error().message;
    ASSERT_EQ(requests_to(edit("30")).size(), 1u);
    auto reqs = requests_to(edit("7"));
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(header_of(reqs[0], "Authorization"), "Bearer key");

    // Another allowed host: followed, without the key.
    svc->reset();
    svc->behave({{"path", edit("31")}, {"redirect", fmt::format("http://localhost:{}{}", svc->port(), edit("7"))},
                 {"redirect_status", 307}});
    auto other = tez::download_file(app, url(edit("31")), "key", dest);
    ASSERT_TRUE(other.ok()) << other.error().message;
    const auto first = requests_to(edit("31"));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(header_of(first[0], "Authorization"), "Bearer key");
    reqs = requests_to(edit("7"));
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(header_of(reqs[0], "Authorization"), std::nullopt);
    EXPECT_EQ(header_of(reqs[0], "x-tez-app-id"), "tez-helper");

    struct Case {
        std::string location;
        std::string cause;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {fmt::format("http://127.0.0.2:{}{}", svc->port(), edit("7")), "redirect to a host that is not allowed: 127.0.0.2", 1},
        {"https://evil.example/x", "redirect to a host that is not allowed: evil.example", 1},
        {"ftp://127.0.0.1/x", "redirect to a scheme other than http and https", 1},
        {edit("35"), "too many redirects", 11},  // a loop
    };
    // Each case has a path of its own: a hop cut short in an earlier case may
    // be recorded late, and must not count for the next.
    int id = 32;
    for (const auto& c : cases) {
        const std::string path = edit(std::to_string(id++));
        svc->reset();
        svc->behave({{"path", path}, {"redirect", c.location}});
        auto r = tez::download_file(app, url(path), "key", dest);
        ASSERT_FALSE(r.ok()) << c.location;
        EXPECT_EQ(r.error().code, ErrorCode::DOWNLOAD_FAILED);
        EXPECT_EQ(r.error().message.rfind("error following redirect for url (", 0), 0u) << r.error().message;
        EXPECT_NE(r.error().message.find(c.cause), std::string::npos) << r.error().message;
        std::size_t to_path = 0;
        for (const auto& rec : svc->requests()) to_path += rec["path"] == path;
        EXPECT_EQ(to_path, c.requests) << c.location;
    }
}

TEST_F(Transfers, ALinkAtTheNameIsNeitherFollowedNorReplaced) {
    tez::test::TempDir outside;
    fs::create_directories(dest);
    fs::create_symlink(outside.path() / "planted.docx", fs::path(dest) / "report.docx");  // dangling
    svc->put_attachment("7", "report.docx", "doc");
    auto r = tez::download_file(app, url(edit("7")), "k", dest);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)["filename"], "report (1).docx");
    EXPECT_TRUE(fs::is_symlink(fs::path(dest) / "report.docx"));
    EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{});
}

// Runs `transfer` while the service holds its answer to `path`, and swaps
// `swapped` for a link to `outside` once the transfer has started (its first
// perf line comes after the request check): the folder itself is moved to
// `moved_to`.
template <class F>
auto during_held_answer(const std::string& path, const fs::path& swapped, const fs::path& moved_to,
                        const fs::path& outside, TestService& svc, F transfer) {
    svc.behave({{"path", path}, {"delay_ms", 1500}, {"times", 1}});
    std::optional<decltype(transfer())> result;
    tez::test::LogCapture log;
    std::thread run([&] { result = transfer(); });
    for (int i = 0; i < 1000 && log.messages("helper::perf").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fs::rename(swapped, moved_to);
    fs::create_directory_symlink(outside, swapped);
    run.join();
    return std::move(*result);
}

TEST_F(Transfers, ADestinationSwappedForALinkIsNeverWrittenThrough) {
    // A process swaps the record folder (or its parent) for a link to a folder
    // where a file would run at the next login, while the answer is held.
    struct Case {
        std::string what;
        bool zip;
        std::string swapped;     // below the data folder
        bool moved_out;          // the folder itself goes outside the data folder
    };
    const std::vector<Case> cases = {
        {"download, its folder", false, "Staging/valuations/V-1/Editing", false},
        {"download, a parent", false, "Staging/valuations", false},
        {"download, its folder moved out", false, "Staging/valuations/V-1/Editing", true},
        {"archive, its folder", true, "Staging/valuations/V-1/Attachments", false},
        {"archive, a parent", true, "Staging/valuations/V-1", false},
        {"archive, its folder moved out", true, "Staging/valuations/V-1/Attachments", true},
    };
    svc->put_attachment("7", "evil.desktop", "[Desktop Entry]\nExec=sh\n");
    const fs::path zip = svc->fixtures() / "zips/valuations/V-1.zip";
    tez::test::make_zip(zip, {{"evil.desktop", "[Desktop Entry]\nExec=sh\n"}});
    const std::string zip_path = "/api/attachment/helper-zip/valuations/V-1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        svc->reset();
        fs::remove_all(data.path() / "Staging");
        const fs::path record = data.path() / "Staging/valuations/V-1";
        fs::create_directories(record / "Editing");
        fs::create_directories(record / "Attachments");
        tez::test::TempDir autostart, away;
        const fs::path swapped = data.path() / c.swapped;
        const fs::path moved_to = c.moved_out ? away.path() / "moved" : fs::path(swapped.string() + ".moved");
        const std::string folder = (record / (c.zip ? "Attachments" : "Editing")).string();
        const std::string path = c.zip ? zip_path : edit("7");
        auto r = during_held_answer(path, swapped, moved_to, autostart.path(), *svc, [&] {
            return c.zip ? tez::download_and_extract_zip(app, url(zip_path), "k", folder)
                         : tez::download_file(app, url(edit("7")), "k", folder);
        });
        EXPECT_EQ(names_in(autostart.path()), std::vector<std::string>{});
        if (c.moved_out) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code, ErrorCode::DOWNLOAD_FAILED);
            EXPECT_EQ(r.error().message, "path not inside data directory: " + folder);
            EXPECT_EQ(names_in(moved_to), std::vector<std::string>{});
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().message;
        // Written where the folder went, and the reply says so.
        const fs::path real = (moved_to / fs::path(folder).lexically_relative(swapped)).lexically_normal();
        EXPECT_EQ(names_in(real), std::vector<std::string>{"evil.desktop"});
        if (c.zip) {
            EXPECT_EQ(*r, Json({"evil.desktop"}));
        } else {
            EXPECT_EQ((*r)["localPath"], (real / "evil.desktop").string());
        }
    }
}

TEST_F(Transfers, NoLinkIsFollowedOnTheWayToTheDestination) {
    // Even a link that stays inside the data folder: the folder is held by
    // its own names, component by component.
    fs::create_directories(data.path() / "Elsewhere" / "Editing");
    fs::create_directory_symlink(data.path() / "Elsewhere", data.path() / "Staging/valuations/V-2");
    const std::string through = (data.path() / "Staging/valuations/V-2/Editing").string();
    svc->put_attachment("7", "report.docx", "doc");
    for (bool zip : {false, true}) {
        auto r = zip ? tez::download_and_extract_zip(app, url("/api/attachment/helper-zip/valuations/V-2"), "k", through)
                     : tez::download_file(app, url(edit("7")), "k", through);
        ASSERT_FALSE(r.ok()) << zip;
        EXPECT_EQ(r.error().code, ErrorCode::DOWNLOAD_FAILED);
        EXPECT_EQ(r.error().message, "open " + (data.path() / "Staging/valuations/V-2").string() +
                                         ": a symbolic link, which is not followed");
    }
    EXPECT_EQ(names_in(data.path() / "Elsewhere" / "Editing"), std::vector<std::string>{});
    EXPECT_EQ(svc->requests().size(), 0u) << "refused before anything is sent";
}

TEST_F(Transfers, FiftyDownloadsOfOneDocumentGetFiftyFiles) {
    const std::string body = random_bytes(256 * 1024, 11);
    svc->put_attachment("40", "same.docx", body);
    constexpr int kCount = 50;
    std::vector<std::optional<tez::Result<Json, tez::CommandError>>> results(kCount);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < kCount; ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            results[static_cast<std::size_t>(i)] = tez::download_file(app, url(edit("40")), "k", dest);
        });
    go = true;
    for (auto& t : threads) t.join();
    std::set<std::string> names;
    for (auto& r : results) {
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->ok()) << r->error().message;
        names.insert((**r)["filename"].get<std::string>());
        EXPECT_TRUE(tez::test::read_file((**r)["localPath"].get<std::string>()) == body);
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(names_in(dest).size(), static_cast<std::size_t>(kCount)) << "no temporary file stays";
    EXPECT_TRUE(names.count("same.docx"));
    EXPECT_TRUE(names.count("same (49).docx"));
}

// ---- upload_file ----

class Uploads : public Transfers {
protected:
    void SetUp() override {
        Transfers::SetUp();
        fs::create_directories(dest);
        local = dest + "/report.docx";
    }
    static std::string replace(const std::string& id) { return "/api/attachment/" + id + "/replace"; }
    // Polls until `done` holds; false when it never did within the limit.
    template <class F>
    static bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // The service has taken at least `n` body bytes: the upload is under way.
    bool service_took_upload_bytes(std::uint64_t n) const {
        return eventually([&] { return svc->state().value("upload_bytes_in", std::uint64_t{0}) >= n; });
    }
    std::string local;
};

TEST_F(Uploads, SendsTheFileAsOneStreamedPart) {
    const std::string body = random_bytes(5 * 1024 * 1024 + 3, 5);
    tez::test::write_file(local, body);
    svc->put_attachment("7", "report.docx", "old");
    auto r = tez::upload_file(app, url(replace("7")), "key-2", local, "Report \xc3\x84.docx", "Text/Plain; Charset=UTF-8");
    ASSERT_TRUE(r.ok()) << r.error().message;
    struct stat st{};
    ASSERT_EQ(::stat(local.c_str(), &st), 0);
    EXPECT_EQ(*r, (Json{{"sentSize", body.size()},
                        {"sentMtimeNs", fmt::format("{}{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec)},
                        {"sentCtimeNs", fmt::format("{}{:09}", st.st_ctim.tv_sec, st.st_ctim.tv_nsec)},
                        {"sentFileId", fmt::format("{}:{}", st.st_dev, st.st_ino)}}));
    const auto reqs = svc->requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& rec = reqs[0];
    EXPECT_EQ(rec["method"], "PUT");
    expect_three_headers_in_order(rec, "key-2");
    EXPECT_TRUE(header_of(rec, "Content-Length").has_value());
    EXPECT_EQ(header_of(rec, "Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(header_of(rec, "Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
    ASSERT_EQ(rec["parts"].size(), 1u);
    EXPECT_EQ(rec["parts"][0]["name"], "file");
    EXPECT_EQ(rec["parts"][0]["filename"], "Report \xc3\x84.docx");
    EXPECT_EQ(rec["parts"][0]["content_type"], "text/plain; charset=utf-8");
    EXPECT_EQ(rec["parts"][0]["size"], body.size());
    EXPECT_EQ(rec["parts"][0]["sha256"], sha256(body));
    EXPECT_TRUE(tez::test::read_file(local) == body) << "the local file is left as it was";
    EXPECT_TRUE(tez::test::read_file(svc->fixtures() / "attachments/7/report.docx") == body);

    tez::test::write_file(local, "");
    auto empty = tez::upload_file(app, url(replace("7")), "k", local, "e.txt", "text/plain");
    ASSERT_TRUE(empty.ok()) << empty.error().message;
    EXPECT_EQ(svc->requests()[1]["parts"][0]["size"], 0);
}

TEST_F(Uploads, StatusAnswers) {
    tez::test::write_file(local, "data");
    struct Case {
        Json behaviour;
        std::optional<ErrorCode> code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"status", 204}}, std::nullopt, ""},
        {{{"status", 201}, {"body", "ignored"}}, std::nullopt, ""},
        {{{"status", 401}}, ErrorCode::AUTH_MISSING, "HTTP 401"},
        {{{"status", 401}, {"body", "bad key"}}, ErrorCode::AUTH_MISSING, "HTTP 401: bad key"},
        {{{"status", 403}, {"body", "x"}}, ErrorCode::AUTH_MISSING, "HTTP 403: x"},
        {{{"status", 404}}, ErrorCode::FILE_NOT_FOUND, "HTTP 404"},
        {{{"status", 402}}, ErrorCode::UPLOAD_FAILED, "HTTP 402"},
        {{{"status", 500}, {"body", "Locked by someone else"}}, ErrorCode::UPLOAD_FAILED, "HTTP 500: Locked by someone else"},
    };
    for (const auto& c : cases) {
        Json b = c.behaviour;
        b["path"] = replace("8");
        svc->behave(b);
        auto r = tez::upload_file(app, url(replace("8")), "k", local, "report.docx", "text/plain");
        if (!c.code) {
            EXPECT_TRUE(r.ok()) << b.dump() << ": " << r.error().message;
            continue;
        }
        ASSERT_FALSE(r.ok()) << b.dump();
        EXPECT_EQ(r.error().code, *c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(tez::test::read_file(local), "data");
}

TEST_F(Uploads, TheReplyIsTheStampOfWhatWasRead) {
    // Times whose nanoseconds need their leading zeros, and one before the epoch.
    struct Case {
        timespec mtime;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{1'700'000'000, 5}, "1700000000000000005"},
        {{1'700'000'000, 999'999'999}, "1700000000999999999"},
        {{0, 120}, "120"},
        {{-2, 500'000'000}, "-1500000000"},
    };
    const std::string data = "edited bytes";
    tez::test::write_file(local, data);
    for (const auto& c : cases) {
        const timespec times[2] = {c.mtime, c.mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
        auto r = tez::upload_file(app, url(replace("7")), "k", local, "report.docx", "text/plain");
        ASSERT_TRUE(r.ok()) << r.error().message;
        struct stat st{};
        ASSERT_EQ(::stat(local.c_str(), &st), 0);
        EXPECT_EQ(r->dump(), fmt::format(R"({{"sentSize":{},"sentMtimeNs":"{}","sentCtimeNs":"{}{:09}","sentFileId":"{}:{}"}})",
                                         data.size(), c.text, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_dev, st.st_ino));
    }
}

// What the reply names is what the copy must still be for the page to delete
// it: an edit whose time was put back, or a save by rename that carries the
// sent time (an editor during the unlock), is not.
TEST_F(Uploads, TheSentStampTellsAnEditBehindTheSentTime) {
    struct Case {
        const char* name;
        std::function<void(const struct stat& sent)> after;
        tez::fsops::StampedRemoval outcome;
    };
    const auto keep_time = [](const fs::path& p, const struct stat& sent) {
        const timespec t[2] = {sent.st_atim, sent.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    };
    const std::vector<Case> cases = {
        {"untouched", [](const struct stat&) {}, tez::fsops::StampedRemoval::removed},
        {"same-size edit, time put back", [&](const struct stat& sent) {
             tez::test::write_file(local, "EDITED BYTES");
             keep_time(local, sent);
         }, tez::fsops::StampedRemoval::changed},
        {"same-size save by rename with the sent time", [&](const struct stat& sent) {
             const fs::path tmp = fs::path(dest) / "lu789.tmp";
             tez::test::write_file(tmp, "EDITED BYTES");
             keep_time(tmp, sent);
             fs::rename(tmp, local);
         }, tez::fsops::StampedRemoval::changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tez::test::write_file(local, "edited bytes");
        auto r = tez::upload_file(app, url(replace("7")), "k", local, "report.docx", "text/plain");
        ASSERT_TRUE(r.ok()) << r.error().message;
        struct stat sent{};
        ASSERT_EQ(::stat(local.c_str(), &sent), 0);
        tez::test::wait_for_file_clock_past(dest, sent.st_ctim);
        c.after(sent);
        const tez::fsops::Stamp stamp{r->at("sentSize").get<std::uint64_t>(), r->at("sentMtimeNs").get<std::string>(),
                                      r->at("sentCtimeNs").get<std::string>(), r->at("sentFileId").get<std::string>()};
        auto removal = tez::fsops::remove_stamped(*app.data_dir.dir, fs::canonical(local), stamp);
        ASSERT_TRUE(removal.ok()) << removal.error();
        EXPECT_EQ(*removal, c.outcome);
        EXPECT_EQ(fs::exists(local), c.outcome == tez::fsops::StampedRemoval::changed);
    }
}

TEST_F(Uploads, ARedirectIsAFailureAndNothingFollowsIt) {
    tez::test::write_file(local, "edited");
    svc->put_attachment("12", "report.docx", "old");
    svc->put_attachment("13", "report.docx", "other");
    // Once to a page that answers a GET with 200, as a sign-in gateway's does;
    // once to an upload that would take the PUT and answer 200.
    const std::vector<std::string> targets = {"/api/helper/ping", replace("13")};
    for (const int status : {301, 302, 303, 307, 308}) {
        for (const auto& target : targets) {
            svc->reset();
            svc->behave({{"path", replace("12")}, {"redirect", target}, {"redirect_status", status}});
            auto r = tez::upload_file(app, url(replace("12")), "k", local, "report.docx", "text/plain");
            const std::string what = fmt::format("{} to {}", status, target);
            ASSERT_FALSE(r.ok()) << what;
            EXPECT_EQ(r.error().code, ErrorCode::UPLOAD_FAILED) << what;
            EXPECT_EQ(r.error().message, fmt::format("HTTP {}", status)) << what;
            const auto reqs = svc->requests();
            ASSERT_EQ(reqs.size(), 1u) << what << ": no second hop";
            EXPECT_EQ(reqs[0]["method"], "PUT");
        }
    }
    EXPECT_EQ(tez::test::read_file(local), "edited");
    EXPECT_EQ(tez::test::read_file(svc->fixtures() / "attachments/12/report.docx"), "old");
    EXPECT_EQ(tez::test::read_file(svc->fixtures() / "attachments/13/report.docx"), "other");

    // A redirect's own text is the service's, as for any other status.
    svc->reset();
    svc->behave({{"path", replace("12")}, {"status", 303}, {"body", "Sign in first"},
                 {"headers", Json::array({Json::array({"Location", "/api/helper/ping"})})}});
    auto r = tez::upload_file(app, url(replace("12")), "k", local, "report.docx", "text/plain");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "HTTP 303: Sign in first");
    EXPECT_EQ(svc->requests().size(), 1u);
}

TEST_F(Uploads, RefusedBeforeSending) {
    tez::test::write_file(local, "data");
    struct Case {
        std::string path, token, mimetype;
        ErrorCode code;
        std::string message;
        std::string filename = "f.docx";
    };
    const std::string missing = dest + "/missing.docx";
    // A FIFO would block the open for ever.
    const std::string pipe = dest + "/pipe.docx";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::vector<Case> cases = {
        {pipe, "k", "text/plain", ErrorCode::UPLOAD_FAILED, "open " + pipe + ": not a regular file"},
        {dest, "k", "text/plain", ErrorCode::UPLOAD_FAILED, "open " + dest + ": not a regular file"},
        // Nothing may end the part's header lines early.
        {local, "k", "text/plain; charset=\"a\r\nX-Injected: 1\"", ErrorCode::UPLOAD_FAILED,
         "mime: invalid character in quoted string at position 22"},
        {local, "k", "text/plain; name=\"a\\\nb\"", ErrorCode::UPLOAD_FAILED,
         "mime: invalid character in quoted string at position 20"},
        {local, "k", "text/plain", ErrorCode::UPLOAD_FAILED, "builder error", "a\r\nX-Injected: 1.docx"},
        {local, "k", "text/plain", ErrorCode::UPLOAD_FAILED, "builder error", std::string("a\0b.docx", 8)},
        {local, "k", "", ErrorCode::UPLOAD_FAILED, "mime: empty media type"},
        {local, "k", "text", ErrorCode::UPLOAD_FAILED, "mime: missing '/' after the type"},
        {missing, "k", "text/plain", ErrorCode::UPLOAD_FAILED,
         "open " + missing + ": No such file or directory (os error 2)"},
        {"/etc/passwd", "k", "text/plain", ErrorCode::UPLOAD_FAILED, "path not inside data directory: /etc/passwd"},
        {local, "a\r\nX-Injected: 1", "text/plain", ErrorCode::UPLOAD_FAILED, "builder error"},
    };
    for (const auto& c : cases) {
        auto r = tez::upload_file(app, url(replace("9")), c.token, c.path, c.filename, c.mimetype);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(svc->requests().size(), 0u);

    auto refused = tez::upload_file(app, fmt::format("http://127.0.0.1:{}{}", closed_port(), replace("9")), "k", local,
                                    "f.docx", "text/plain");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::NETWORK_ERROR);
}

TEST_F(Uploads, AFileThatChangesWhileSentIsNotReportedAsSent) {
    const std::string body = random_bytes(24 * 1024 * 1024, 9);
    // Shrinks while the service reads slowly: the body ends early.
    tez::test::write_file(local, body);
    svc->reset();
    svc->behave({{"path", replace("10")}, {"read_delay_ms", 25}});
    std::thread shrink([&] {
        EXPECT_TRUE(service_took_upload_bytes(1 << 20));
        ::truncate(local.c_str(), 1000);
    });
    auto shrunk = tez::upload_file(app, url(replace("10")), "k", local, "f.docx", "application/octet-stream");
    shrink.join();
    ASSERT_FALSE(shrunk.ok());
    EXPECT_EQ(shrunk.error().code, ErrorCode::UPLOAD_FAILED);
    EXPECT_NE(shrunk.error().message.find("ended after"), std::string::npos) << shrunk.error().message;

    // Saved (same size, new bytes) while being read: refused at the last read.
    tez::test::write_file(local, body);
    svc->reset();
    svc->behave({{"path", replace("10")}, {"read_delay_ms", 25}});
    std::thread rewrite([&] {
        EXPECT_TRUE(service_took_upload_bytes(1 << 20));
        // In place, so the size never changes on the way.
        const std::string other = random_bytes(body.size(), 10);
        const int fd = ::open(local.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
        ::close(fd);
    });
    auto rewritten = tez::upload_file(app, url(replace("10")), "k", local, "f.docx", "application/octet-stream");
    rewrite.join();
    ASSERT_FALSE(rewritten.ok());
    EXPECT_EQ(rewritten.error().code, ErrorCode::UPLOAD_FAILED);
    EXPECT_NE(rewritten.error().message.find("changed while it was sent"), std::string::npos) << rewritten.error().message;

    // Saved by replacing the file after every byte went out, before the answer.
    const std::string small = "version one";
    tez::test::write_file(local, small);
    svc->reset();
    svc->behave({{"path", replace("11")}, {"delay_ms", 1500}});
    std::thread save([&] {
        EXPECT_TRUE(eventually([&] { return !svc->requests().empty(); }));
        tez::test::write_file(local + ".new", "version two");
        fs::rename(local + ".new", local);
    });
    auto late = tez::upload_file(app, url(replace("11")), "k", local, "f.docx", "text/plain");
    save.join();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().code, ErrorCode::UPLOAD_FAILED);
    EXPECT_EQ(late.error().message, local + " changed while it was sent");
    EXPECT_EQ(tez::test::read_file(local), "version two");
}

// ---- download_and_extract_zip ----

class Archives : public Transfers {
protected:
    void SetUp() override {
        Transfers::SetUp();
        fs::remove_all(svc->fixtures() / "zips");
        attachments = (fs::path(dest).parent_path() / "Attachments").string();
    }
    static std::string zip_path() { return "/api/attachment/helper-zip/valuations/V-1"; }
    std::string zip_url() const { return url(zip_path()) + "?imageQuality=resized"; }
    void serve_zip(const std::vector<tez::test::ZipEntry>& entries) {
        const fs::path p = svc->fixtures() / "zips/valuations/V-1.zip";
        fs::create_directories(p.parent_path());
        tez::test::make_zip(p, entries);
    }
    void serve_raw(const std::string& bytes) {
        tez::test::write_file(svc->fixtures() / "zips/valuations/V-1.zip", bytes);
    }
    // Extracts and expects a refusal whose message starts with `prefix`.
    void expect_refused(const std::string& prefix, const std::string& what) {
        auto r = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
        ASSERT_FALSE(r.ok()) << what;
        EXPECT_EQ(r.error().code, ErrorCode::ZIP_EXTRACT_FAILED) << what;
        EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << what << ": " << r.error().message;
        expect_no_temp();
    }
    void expect_no_temp() const {
        for (const auto& n : names_in(attachments)) EXPECT_NE(n.rfind(".helper-zip-", 0), 0u) << n;
    }
    std::string attachments;
};

TEST_F(Archives, ExtractsEveryFileInsideTheFolder) {
    serve_zip({{"docs/", "", true},
               {"docs/a.txt", "A"},
               {"../x.txt", "X"},
               {"/abs.txt", "ABS"},
               {"C:/drive.txt", "D"},
               {"sub\\y.txt", "Y"},
               {"a:b/c.txt", "C"},
               {"../..", "nothing"},
               {"empty/", "", true},
               {"big.bin", random_bytes(3 * 1024 * 1024), false, true},
               {"x//x.txt", "first"},
               {"../x/x.txt", "second"},
               {"_missing.txt", "photo.jpg\n"}});
    auto r = tez::download_and_extract_zip(app, zip_url(), "key-3", attachments);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, Json({"docs/a.txt", "x.txt", "abs.txt", "drive.txt", "sub/y.txt", "c.txt", "big.bin", "x/x.txt",
                        "x/x.txt", "_missing.txt"}));
    const fs::path a(attachments);
    EXPECT_EQ(tez::test::read_file(a / "docs/a.txt"), "A");
    EXPECT_EQ(tez::test::read_file(a / "abs.txt"), "ABS");
    EXPECT_EQ(tez::test::read_file(a / "sub/y.txt"), "Y");
    EXPECT_EQ(tez::test::read_file(a / "x/x.txt"), "second");
    EXPECT_EQ(fs::file_size(a / "big.bin"), 3u * 1024 * 1024);
    EXPECT_FALSE(fs::exists(a / "empty"));
    EXPECT_FALSE(fs::exists(a.parent_path() / "x.txt"));
    expect_no_temp();
    const auto reqs = svc->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["target"], zip_path() + "?imageQuality=resized");
    expect_three_headers_in_order(reqs[0], "key-3");
}

TEST_F(Archives, EntriesMovingBetweenFoldersAndFilesAlreadyThere) {
    // Entries leave a folder and come back to it, go deeper and shallower, and
    // meet a folder of the same name at another depth; a second archive then
    // lands on the first one's files with shorter contents, which must replace
    // them whole.
    const std::vector<std::string> names = {"a/1.txt",   "b/2.txt",     "a/3.txt",   "a/b/4.txt", "a/b/c/5.txt",
                                            "a/6.txt",   "7.txt",       "b/a/8.txt", "a/b/9.txt", "b/a/b/10.txt",
                                            "a/b/c/11.txt", "12.txt"};
    for (const std::string& fill : {std::string("first contents, long"), std::string("2nd")}) {
        std::vector<tez::test::ZipEntry> entries;
        for (const auto& n : names) entries.push_back({n, n + ": " + fill});
        serve_zip(entries);
        auto r = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(*r, Json(names)) << fill;
        for (const auto& n : names) EXPECT_EQ(tez::test::read_file(fs::path(attachments) / n), n + ": " + fill);
        EXPECT_EQ(names_in(fs::path(attachments) / "a/b"), (std::vector<std::string>{"4.txt", "9.txt", "c"}));
        EXPECT_EQ(names_in(fs::path(attachments) / "b/a"), (std::vector<std::string>{"8.txt", "b"}));
        expect_no_temp();
    }
}

TEST_F(Archives, EmptyAnswers) {
    // No archive: 204, nothing created.
    auto none = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
    ASSERT_TRUE(none.ok()) << none.error().message;
    EXPECT_EQ(*none, Json::array());
    EXPECT_FALSE(fs::exists(attachments));

    svc->behave({{"path", zip_path()}, {"status", 200}, {"body", ""}});
    auto empty = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
    ASSERT_TRUE(empty.ok()) << empty.error().message;
    EXPECT_EQ(*empty, Json::array());
    EXPECT_TRUE(fs::is_directory(attachments));
    EXPECT_EQ(names_in(attachments), std::vector<std::string>{});

    serve_zip({{"only/", "", true}});
    auto dirs = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
    ASSERT_TRUE(dirs.ok()) << dirs.error().message;
    EXPECT_EQ(*dirs, Json::array());
    EXPECT_EQ(names_in(attachments), std::vector<std::string>{});
}

TEST_F(Archives, FailuresRemoveTheTemporaryArchive) {
    struct Case {
        Json behaviour;
        ErrorCode code;
        std::string prefix;
        bool dest_made;
    };
    serve_zip({{"a.txt", random_bytes(2 * 1024 * 1024)}});
    const std::vector<Case> cases = {
        {{{"status", 401}, {"body", "who?"}}, ErrorCode::AUTH_MISSING, "HTTP 401: who?", false},
        {{{"status", 403}}, ErrorCode::AUTH_MISSING, "HTTP 403", false},
        {{{"status", 500}, {"body", "x"}}, ErrorCode::DOWNLOAD_FAILED, "HTTP 500: x", false},
        {{{"status", 200}, {"body", "<html>not a zip</html>"}, {"content_type", "text/html"}}, ErrorCode::ZIP_EXTRACT_FAILED,
         "read zip: ", true},
        {{{"truncate_after", 100000}}, ErrorCode::DOWNLOAD_FAILED, "request or response body error for url (", true},
        {{{"drop", true}}, ErrorCode::DOWNLOAD_FAILED, "error sending request for url (", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(attachments);
        Json b = c.behaviour;
        b["path"] = zip_path();
        svc->behave(b);
        auto r = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
        ASSERT_FALSE(r.ok()) << b.dump();
        EXPECT_EQ(r.error().code, c.code) << b.dump();
        EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
        EXPECT_EQ(fs::exists(attachments), c.dest_made) << b.dump();
        if (fs::exists(attachments)) {
            EXPECT_EQ(names_in(attachments), std::vector<std::string>{}) << b.dump();
        }
    }
}

TEST_F(Archives, EntryFailuresKeepWhatWasWritten) {
    // An encrypted entry cannot be opened without a password.
    serve_zip({{"one.txt", "1"}, {"secret.txt", "s", false, false, std::string("pw")}, {"three.txt", "3"}});
    auto enc = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().code, ErrorCode::ZIP_EXTRACT_FAILED);
    EXPECT_EQ(enc.error().message.rfind("entry 1: ", 0), 0u) << enc.error().message;
    EXPECT_EQ(names_in(attachments), std::vector<std::string>{"one.txt"});

    // A file where a folder must go.
    fs::remove_all(attachments);
    serve_zip({{"1.txt", "1"}, {"2.txt", "2"}, {"3.txt", "3"}, {"a", "file"}, {"a/b.txt", "b"}});
    auto clash = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
    ASSERT_FALSE(clash.ok());
    EXPECT_EQ(clash.error().message.rfind("mkdir " + attachments + "/a: ", 0), 0u) << clash.error().message;
    EXPECT_EQ(names_in(attachments), (std::vector<std::string>{"1.txt", "2.txt", "3.txt", "a"}));

    // A CRC mismatch in stored data.
    fs::remove_all(attachments);
    const std::string marker(4096, 'Q');
    serve_zip({{"ok.txt", "fine"}, {"bad.txt", marker, false, true}});
    const fs::path zp = svc->fixtures() / "zips/valuations/V-1.zip";
    std::string bytes = tez::test::read_file(zp);
    const auto at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 100] = 'R';
    tez::test::write_file(zp, bytes);
    auto crc = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
    ASSERT_FALSE(crc.ok());
    EXPECT_EQ(crc.error().message.rfind("copy " + attachments + "/bad.txt: ", 0), 0u) << crc.error().message;
    EXPECT_FALSE(fs::exists(fs::path(attachments) / "bad.txt")) << "no partly written entry stays";
    EXPECT_EQ(tez::test::read_file(fs::path(attachments) / "ok.txt"), "fine");
    expect_no_temp();
}

TEST_F(Archives, LinksInTheFolderAreNeverFollowed) {
    tez::test::TempDir outside;
    fs::create_directories(attachments);
    fs::create_directory_symlink(outside.path(), fs::path(attachments) / "sub");
    tez::test::write_file(outside.path() / "victim.txt", "keep");
    fs::create_symlink(outside.path() / "victim.txt", fs::path(attachments) / "link.txt");

    serve_zip({{"sub/x.txt", "x"}});
    auto through_dir = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
    ASSERT_FALSE(through_dir.ok());
    EXPECT_EQ(through_dir.error().code, ErrorCode::ZIP_EXTRACT_FAILED);
    EXPECT_EQ(through_dir.error().message.rfind("mkdir " + attachments + "/sub: ", 0), 0u) << through_dir.error().message;

    serve_zip({{"link.txt", "overwritten"}});
    auto through_file = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
    ASSERT_FALSE(through_file.ok());
    EXPECT_EQ(through_file.error().message.rfind("create " + attachments + "/link.txt: ", 0), 0u)
        << through_file.error().message;

    EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(tez::test::read_file(outside.path() / "victim.txt"), "keep");
    expect_no_temp();
}

TEST_F(Archives, CraftedArchivesAreRefusedBeforeTheyFillTheDisk) {
    using tez::test::RawZipEntry;
    struct Case {
        std::string what;
        std::vector<RawZipEntry> entries;
        std::string prefix;
    };
    // Twenty directory entries for one 64 MiB stream, under one name (the local
    // header matches each) and under twenty names (it matches only the first).
    // Then entries that nest: the first entry's stored data is the second
    // entry, local header and all, so every header matches its directory entry
    // and yet the second entry's bytes are written twice.
    RawZipEntry zeros{"z.bin", tez::test::deflate_zeros(64u << 20), 8, tez::test::crc_of_zeros(64u << 20), 64u << 20};
    std::vector<RawZipEntry> same_name{zeros}, other_names{zeros};
    for (int i = 1; i < 20; ++i) {
        RawZipEntry alias = zeros;
        alias.data_of = 0;
        same_name.push_back(alias);
        alias.name = fmt::format("z{}.bin", i);
        other_names.push_back(alias);
    }
    const std::string inner_zip = tez::test::raw_zip({tez::test::raw_stored("inner.bin", random_bytes(1 << 20, 3))});
    const std::string inner_local = inner_zip.substr(0, 30 + 9 + (1 << 20));
    auto outer = tez::test::raw_stored("outer.bin", inner_local);
    auto inner = tez::test::raw_stored("inner.bin", random_bytes(1 << 20, 3));
    inner.local_at = 30 + 9;
    const std::vector<RawZipEntry> nested{outer, inner};
    // 300 MiB from an archive of about 300 KiB.
    RawZipEntry bomb{"bomb.bin", tez::test::deflate_zeros(300u << 20), 8, tez::test::crc_of_zeros(300u << 20), 300u << 20};
    // Five entries that say 4 GiB each.
    std::vector<RawZipEntry> huge;
    for (int i = 0; i < 5; ++i) huge.push_back({fmt::format("h{}.bin", i), "x", 0, 0, 0xFFFFFFF0u});
    std::vector<RawZipEntry> many;
    for (int i = 0; i <= 20'000; ++i) many.push_back(tez::test::raw_stored(fmt::format("f{}", i), ""));

    const std::vector<Case> cases = {
        {"one stream under one name", same_name, "read zip: "},
        {"one stream under twenty names", other_names, "read zip: "},
        {"nested entries", nested, "read zip: entries overlap: 2097191 bytes of compressed data in an archive of "},
        {"expansion ratio", {bomb}, "read zip: entries would expand to 314572800 bytes, more than 100 times the archive's "},
        {"total", huge, "read zip: entries would expand to 21474836400 bytes, more than the 17179869184 allowed"},
        {"entry count", many, "read zip: 20001 entries, more than the 20000 an archive may hold"},
    };
    for (const auto& c : cases) {
        fs::remove_all(attachments);
        serve_raw(tez::test::raw_zip(c.entries));
        expect_refused(c.prefix, c.what);
        EXPECT_EQ(names_in(attachments), std::vector<std::string>{}) << c.what;
    }

    // An entry that declares 1 byte and inflates to 64 MiB stops at its word
    // and is removed; what came before it stays, as after any failed entry.
    fs::remove_all(attachments);
    RawZipEntry liar = zeros;
    liar.name = "liar.bin";
    liar.size = 1;
    serve_raw(tez::test::raw_zip({tez::test::raw_stored("first.txt", "1"), liar, tez::test::raw_stored("last.txt", "3")}));
    expect_refused("copy " + attachments + "/liar.bin: the entry yields more than the 1 bytes it declares", "liar");
    EXPECT_EQ(names_in(attachments), (std::vector<std::string>{"first.txt"}));
}

TEST_F(Archives, RealisticArchivesPassTheBounds) {
    // Hundreds of files, one of them plain text that compresses far beyond the
    // ratio bound but stays under its floor, and entries written by a streaming
    // writer (sizes after the data).
    std::vector<tez::test::RawZipEntry> entries;
    std::vector<std::string> expect;
    for (int i = 0; i < 400; ++i) {
        entries.push_back(tez::test::raw_stored(fmt::format("photos/p{}.jpg", i), random_bytes(2048, i)));
        expect.push_back(fmt::format("photos/p{}.jpg", i));
    }
    tez::test::RawZipEntry text{"log.txt", tez::test::deflate_zeros(32u << 20), 8, tez::test::crc_of_zeros(32u << 20),
                                32u << 20};
    text.descriptor = true;
    entries.push_back(text);
    expect.push_back("log.txt");
    auto streamed = tez::test::raw_stored("streamed.txt", "sizes after the data");
    streamed.descriptor = true;
    entries.push_back(streamed);
    expect.push_back("streamed.txt");
    serve_raw(tez::test::raw_zip(entries));
    auto r = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, Json(expect));
    EXPECT_EQ(fs::file_size(fs::path(attachments) / "log.txt"), 32u << 20);
    EXPECT_EQ(tez::test::read_file(fs::path(attachments) / "streamed.txt"), "sizes after the data");
}

TEST_F(Archives, OnlyRegularFilesAreWritten) {
    // A FIFO at an entry's name would block the extraction for ever.
    fs::create_directories(attachments);
    ASSERT_EQ(::mkfifo((fs::path(attachments) / "pipe.txt").c_str(), 0600), 0);
    serve_zip({{"ok.txt", "fine"}, {"pipe.txt", "data"}});
    expect_refused("create " + attachments + "/pipe.txt: not a regular file", "fifo");
    EXPECT_EQ(tez::test::read_file(fs::path(attachments) / "ok.txt"), "fine");
}

TEST_F(Archives, AFileWhoseCloseFailsIsNotWritten) {
    serve_zip({{"a.txt", "A"}, {"b.txt", "B"}, {"c.txt", "C"}});
    fail_close_of = "b.txt";
    auto r = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
    fail_close_of = nullptr;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::ZIP_EXTRACT_FAILED);
    EXPECT_EQ(r.error().message, "close " + attachments + "/b.txt: Input/output error (os error 5)");
    EXPECT_EQ(names_in(attachments), (std::vector<std::string>{"a.txt"}));
    expect_no_temp();
}

TEST_F(Archives, AnEntryNeverWritesIntoAFileThatIsThere) {
    // A hard link at an entry's name must not carry the write to the file it
    // links to: the entry becomes a new file.
    tez::test::TempDir outside;
    fs::create_directories(attachments);
    const fs::path victim = data.path() / "victim.txt";
    tez::test::write_file(victim, "keep");
    fs::create_hard_link(victim, fs::path(attachments) / "doc.txt");
    serve_zip({{"doc.txt", "from the archive"}});
    auto r = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, Json({"doc.txt"}));
    EXPECT_EQ(tez::test::read_file(victim), "keep");
    EXPECT_EQ(tez::test::read_file(fs::path(attachments) / "doc.txt"), "from the archive");
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    expect_no_temp();
}

TEST_F(Archives, AFolderMovedOutOfTheDataFolderTakesNothingOut) {
    // The destination, or the record folder above it, is renamed out of the
    // data folder while the entries are written: none of them may end up there.
    std::vector<tez::test::ZipEntry> entries;
    for (int i = 0; i < 200; ++i) entries.push_back({fmt::format("e{}.txt", i), "x"});
    entries.push_back({"autostart/late.desktop", "[Desktop Entry]\nExec=sh\n"});
    serve_zip(entries);
    const fs::path record = fs::path(attachments).parent_path();
    for (const bool whole_record : {false, true}) {
        fs::create_directories(record);
        tez::test::TempDir outside;
        const fs::path moving = whole_record ? record : fs::path(attachments);
        tez::set_zip_entry_hook_for_tests([&](std::size_t written) {
            if (written == 50) fs::rename(moving, outside.path() / "moved");
        });
        auto r = tez::download_and_extract_zip(app, zip_url(), "k", attachments);
        tez::set_zip_entry_hook_for_tests({});
        ASSERT_FALSE(r.ok()) << whole_record;
        EXPECT_EQ(r.error().code, ErrorCode::ZIP_EXTRACT_FAILED) << whole_record;
        EXPECT_EQ(r.error().message, "path not inside data directory: " + attachments) << whole_record;
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(outside.path()))
            if (!e.is_directory()) left.push_back(e.path().string());
        EXPECT_EQ(left, std::vector<std::string>{}) << whole_record;
        EXPECT_FALSE(fs::exists(attachments)) << whole_record;
    }
}

TEST(ZipFullDisk, TheEntryBeingWrittenIsRemoved) {
    // A real full disk: a 1 MiB tmpfs in a mount namespace of a child process
    // of its own (a namespace is per process, and this one has threads).
    tez::test::TempDir work;
    const fs::path archive = work.path() / "a.zip";
    tez::test::make_zip(archive, {{"small.txt", "fits"}, {"big.bin", random_bytes(3u << 20)}, {"after.txt", "x"}});
    const fs::path mnt = work.path() / "mnt";
    fs::create_directories(mnt);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipefd[0]);
        std::string out;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
            out = "skip: " + std::string(std::strerror(errno));
        } else {
            const fs::path dest = mnt / "Attachments";
            fs::create_directories(dest);
            auto r = tez::extract_zip_task(archive, dest.string());
            out = r.ok() ? "extracted" : r.error().message;
            for (const auto& n : names_in(dest)) out += "\n" + n;
        }
        (void)::write(pipefd[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no mount namespace here: " << got;
    EXPECT_EQ(got, "copy " + (mnt / "Attachments/big.bin").string() + ": No space left on device (os error 28)\nsmall.txt");
}

// The extraction's own folder could not be made (here its destination was
// removed after it was opened): the error names that folder, not only where it
// was to go, and nothing is written.
TEST(ZipStage, AStageThatCannotBeMadeIsNamed) {
    tez::test::TempDir work;
    const fs::path archive = work.path() / "a.zip";
    tez::test::make_zip(archive, {{"site.jpg", "jpeg"}});
    const fs::path dest = work.path() / "Attachments";
    fs::create_directories(dest);
    tez::Fd dest_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    tez::Fd archive_fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(dest_fd.valid() && archive_fd.valid());
    fs::remove(dest);
    auto r = tez::extract_zip_staged(archive_fd.get(), dest_fd.get(), dest.string(),
                                     [](int) { return std::optional<tez::CommandError>{}; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::ZIP_EXTRACT_FAILED);
    const std::string head = "mkdir " + dest.string() + "/", tail = ": No such file or directory (os error 2)";
    const std::string& m = r.error().message;
    ASSERT_TRUE(m.starts_with(head) && m.ends_with(tail)) << m;
    EXPECT_TRUE(tez::is_extraction_stage_name(m.substr(head.size(), m.size() - head.size() - tail.size()))) << m;
    EXPECT_FALSE(fs::exists(dest));
}

TEST(ZipNames, ComponentsOfEntryNames) {
    struct Case { std::string name; std::vector<std::string> parts; };
    const std::vector<Case> cases = {
        {"a/b.txt", {"a", "b.txt"}},          {"a/../b.txt", {"a", "b.txt"}},
        {"../x.txt", {"x.txt"}},              {"/x.txt", {"x.txt"}},
        {"C:/x.txt", {"x.txt"}},              {"C:\\x.txt", {"x.txt"}},
        {"sub\\y.txt", {"sub", "y.txt"}},     {"../..", {}},
        {"//", {}},                           {"a:b/c:d/e", {"e"}},
        {"./a", {".", "a"}},                  {"docs/", {"docs"}},
        {"\\\\server\\share\\f", {"server", "share", "f"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tez::zip_entry_components(c.name), c.parts) << c.name;
}

}  // namespace

namespace {

// The perf lines of one call, without their time stamps and durations.
class PerfLines {
public:
    PerfLines() {
        tez::log::set_page_sink([this](const std::string& line, int) {
            if (line.find("[helper::perf]") == std::string::npos) return;
            std::lock_guard lock(mu_);
            static const std::regex ms(R"( \+?\d+ms)");
            const auto at = line.find("[perf:");
            lines_.push_back(std::regex_replace(line.substr(at), ms, " N"));
        });
    }
    ~PerfLines() { tez::log::set_page_sink(nullptr); }
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(Transfers, PerfLinesOfEachCommand) {
    PerfLines perf;
    svc->put_attachment("7", "report.docx", "12345");
    ASSERT_TRUE(tez::download_file(app, url(edit("7")), "k", dest).ok());
    const std::string u = url(edit("7"));
    EXPECT_EQ(perf.take(), (std::vector<std::string>{
                               "[perf:download] start N (total N) (url=" + u + ")",
                               "[perf:download] headers received N (total N) (status=200 OK)",
                               "[perf:download] complete total N (bytes=5 filename=report.docx)"}));

    svc->behave({{"path", edit("7")}, {"status", 204}});
    ASSERT_FALSE(tez::download_file(app, u, "k", dest).ok());
    EXPECT_EQ(perf.take(), (std::vector<std::string>{
                               "[perf:download] start N (total N) (url=" + u + ")",
                               "[perf:download] headers received N (total N) (status=204 No Content)"}));

    ASSERT_FALSE(tez::download_file(app, "http://172.16.0.1/x", "k", dest).ok());
    EXPECT_EQ(perf.take(), std::vector<std::string>{}) << "a refused request writes no perf line";

    const std::string local = dest + "/report.docx";
    const std::string up = url("/api/attachment/7/replace");
    ASSERT_TRUE(tez::upload_file(app, up, "k", local, "report.docx", "text/plain").ok());
    EXPECT_EQ(perf.take(), (std::vector<std::string>{
                               "[perf:upload] start N (total N) (url=" + up + " file=" + local + ")",
                               "[perf:upload] file opened N (total N) (bytes=5)",
                               "[perf:upload] response received N (total N) (status=200 OK)",
                               "[perf:upload] complete total N (bytes=5)"}));

    const std::string attachments = dest + "/../Attachments";
    const std::string zu = url("/api/attachment/helper-zip/c/none");
    ASSERT_TRUE(tez::download_and_extract_zip(app, zu, "k", attachments).ok());
    EXPECT_EQ(perf.take(), (std::vector<std::string>{
                               "[perf:zip] start N (total N) (url=" + zu + " dest=" + attachments + ")",
                               "[perf:zip] headers received N (total N) (status=204 No Content)"}));
    tez::test::make_zip(svc->fixtures() / "zips/c/r.zip", {{"a.txt", "abc"}});
    const std::string zr = url("/api/attachment/helper-zip/c/r");
    ASSERT_TRUE(tez::download_and_extract_zip(app, zr, "k", attachments).ok());
    const auto size = fs::file_size(svc->fixtures() / "zips/c/r.zip");
    EXPECT_EQ(perf.take(), (std::vector<std::string>{
                               "[perf:zip] start N (total N) (url=" + zr + " dest=" + attachments + ")",
                               "[perf:zip] headers received N (total N) (status=200 OK)",
                               fmt::format("[perf:zip] body streamed to temp N (total N) (bytes={})", size),
                               fmt::format("[perf:zip] complete total N (files=1 bytes={})", size)}));
}

}  // namespace

namespace {

// The client on its own, as the page's fetch and the updater use it.
TEST_F(Transfers, ClientSendsBodiesReportsHeadsAndCancels) {
    using namespace tez::net;
    auto client = HttpClient::create({});
    ASSERT_TRUE(client.ok());
    HttpRequest req;
    req.method = "PUT";
    req.url = *parse_url(url("/api/attachment/5/helperunlock"));
    req.headers = {{"Authorization", "Bearer x"}, {"Content-Type", "application/json"}};
    req.body = std::string("{\"a\":1}");
    std::string body;
    auto r = client->send(req, {nullptr, [&](std::string_view c) {
                                    body.append(c);
                                    return true;
                                }});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->reason, "OK");
    EXPECT_EQ(r->url, url("/api/attachment/5/helperunlock"));
    auto rec = svc->requests().back();
    EXPECT_EQ(rec["body_size"], 7);
    EXPECT_EQ(header_of(rec, "Content-Type"), "application/json");

    // A 303 after a PUT is followed with a GET and no body.
    svc->behave({{"path", "/api/attachment/5/helperunlock"}, {"redirect", "/api/helper/ping"}, {"redirect_status", 303}});
    body.clear();
    r = client->send(req, {nullptr, [&](std::string_view c) {
                               body.append(c);
                               return true;
                           }});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(body, "ok");
    rec = svc->requests().back();
    EXPECT_EQ(rec["method"], "GET");
    EXPECT_EQ(header_of(rec, "Content-Type"), std::nullopt);
    EXPECT_EQ(header_of(rec, "Authorization"), "Bearer x");

    // Cancelled while the body arrives.
    svc->put_attachment("6", "slow.bin", random_bytes(50000));
    svc->behave({{"path", edit("6")}, {"chunk_size", 1000}, {"chunk_delay_ms", 50}});
    ClientConfig cfg;
    cfg.cancel = std::make_shared<std::atomic<bool>>(false);
    auto cancellable = HttpClient::create(cfg);
    HttpRequest get;
    get.url = *parse_url(url(edit("6")));
    std::size_t got = 0;
    auto c = cancellable->send(get, {[](const ResponseHead& h) {
                                         EXPECT_TRUE(h.header("content-disposition").has_value());
                                         return HeadAction::Read;
                                     },
                                     [&](std::string_view chunk) {
                                         got += chunk.size();
                                         if (got >= 3000) cfg.cancel->store(true);
                                         return true;
                                     }});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, HttpErrorKind::Cancelled);
    EXPECT_LT(got, 50000u);
}

// An error status whose body never ends: the message keeps its first 64 KiB
// and the rest is not read, for each of the three commands.
TEST_F(Transfers, ErrorBodiesKeepOnlyTheirStart) {
    constexpr std::uint64_t kEndless = 512ull << 20;
    std::atomic<std::uint64_t> sent{0};
    const std::string start = "boom: " + std::string(70 * 1024, 'e');
    tez::test::LoopbackServer<> srv;
    auto endless = [&](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        // Counted per response: the previous case's may still be winding down.
        auto at = std::make_shared<std::uint64_t>(0);
        res.set_chunked_content_provider("text/plain", [&, at](std::size_t, httplib::DataSink& sink) {
            static const std::string piece(64 * 1024, 'e');
            if (*at >= kEndless) {
                sink.done();
                return true;
            }
            const std::string& chunk = *at == 0 ? start : piece;
            if (!sink.write(chunk.data(), chunk.size())) return false;
            *at += chunk.size();
            sent = *at;
            return true;
        });
    };
    srv->Get("/api/attachment/1/edit", endless);
    srv->Get("/api/attachment/helper-zip/valuations/V-1", endless);
    srv->Put("/api/attachment/1/replace", endless);
    ASSERT_GT(srv.start(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
    const std::string expected = "HTTP 500: " + start.substr(0, tez::kErrorBodyKeptBytes);
    const std::string attachments = (fs::path(dest).parent_path() / "Attachments").string();
    fs::create_directories(dest);
    tez::test::write_file(dest + "/up.docx", "data");

    struct Case {
        std::string what;
        std::function<tez::Result<Json, tez::CommandError>()> run;
        ErrorCode code;
    };
    const std::vector<Case> cases = {
        {"download", [&] { return tez::download_file(app, base + "/api/attachment/1/edit", "k", dest); },
         ErrorCode::DOWNLOAD_FAILED},
        {"archive",
         [&] { return tez::download_and_extract_zip(app, base + "/api/attachment/helper-zip/valuations/V-1", "k", attachments); },
         ErrorCode::DOWNLOAD_FAILED},
        {"upload",
         [&] { return tez::upload_file(app, base + "/api/attachment/1/replace", "k", dest + "/up.docx", "up.docx", "text/plain"); },
         ErrorCode::UPLOAD_FAILED},
    };
    for (const auto& c : cases) {
        auto r = c.run();
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().code, c.code) << c.what;
        EXPECT_EQ(r.error().message.size(), expected.size()) << c.what;
        EXPECT_TRUE(r.error().message == expected) << c.what;
        // The server is cut off long before its end.
        EXPECT_LT(sent.load(), kEndless / 4) << c.what;
    }
    EXPECT_EQ(names_in(dest), std::vector<std::string>{"up.docx"});
    EXPECT_FALSE(fs::exists(attachments));
}

// The client's own refusals, and its overall limit measured on its clock.
TEST(HttpClient, RefusesHeaderBreaksAndTimesOutOnItsClock) {
    using namespace tez::net;
    std::atomic<int> hits_a{0}, hits_b{0};
    tez::ManualClock manual;
    tez::test::LoopbackServer<> srv;
    bool jump = false;
    srv->Get("/a", [&](const httplib::Request&, httplib::Response& res) {
        ++hits_a;
        if (jump) manual.advance(std::chrono::minutes(11));
        res.set_redirect("/b", 302);
    });
    srv->Get("/b", [&](const httplib::Request&, httplib::Response& res) {
        ++hits_b;
        res.set_content("b", "text/plain");
    });
    srv->Put("/put", [&](const httplib::Request&, httplib::Response& res) { res.set_content("put", "text/plain"); });
    ASSERT_GT(srv.start(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());

    ClientConfig cfg;
    cfg.overall_timeout = std::chrono::minutes(10);
    cfg.clock = manual.clock();
    auto client = HttpClient::create(cfg);
    ASSERT_TRUE(client.ok());
    HttpRequest get;
    get.url = *parse_url(base + "/a");

    // Within the limit the redirect is followed.
    auto followed = client->send(get, {});
    ASSERT_TRUE(followed.ok()) << followed.error().message;
    EXPECT_EQ(hits_b.load(), 1);

    // Ten minutes pass during the first hop: the second is never sent.
    jump = true;
    auto late = client->send(get, {});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind, HttpErrorKind::Timeout);
    EXPECT_EQ(late.error().message, "error sending request for url (" + base + "/b): operation timed out");
    EXPECT_EQ(hits_a.load(), 2);
    EXPECT_EQ(hits_b.load(), 1);

    // Nothing that would break a header line is sent: the part's name, file
    // name and media type, a header value, the method.
    auto multipart = [&](std::string name, std::string filename, std::string type) {
        HttpRequest put;
        put.method = "PUT";
        put.url = *parse_url(base + "/put");
        StreamBody body;
        body.size = 0;
        body.read = [](char*, std::size_t) -> tez::Result<std::size_t> { return std::size_t{0}; };
        put.multipart = MultipartFilePart{std::move(name), std::move(filename), std::move(type), std::move(body)};
        return put;
    };
    std::vector<HttpRequest> refused = {
        multipart("file", "f.txt", "text/plain; charset=\"a\r\nX-Injected: y\""),
        multipart("file", "f\r\nX-Injected: y", "text/plain"),
        multipart("fi\nle", "f.txt", "text/plain"),
    };
    refused.push_back(get);
    refused.back().headers = {{"X-A", "1\r\nX-Injected: y"}};
    refused.push_back(get);
    refused.back().method = "GET /b HTTP/1.1\r\nX:";
    auto fresh = HttpClient::create({});
    for (auto& r : refused) {
        auto out = fresh->send(r, {});
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().kind, HttpErrorKind::Builder);
        EXPECT_EQ(out.error().message, "builder error");
    }
    EXPECT_EQ(hits_a.load(), 2);
    auto fine = fresh->send(multipart("file", "r\xc3\xa9sum\xc3\xa9.txt", "text/plain; charset=\"utf-8\""), {});
    ASSERT_TRUE(fine.ok()) << fine.error().message;
    EXPECT_EQ(fine->status, 200);
}

}  // namespace
