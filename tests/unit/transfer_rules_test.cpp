// The transfer rules that need no server: host allow-list, request checks,
// status and failure mapping, file names, temporary stamps, media types.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <set>
#include <thread>

#include "app_identity.hpp"
#include "base/app_handle.hpp"
#include "commands/file_names.hpp"
#include "commands/transfer.hpp"
#include "commands/transfer_commands.hpp"
#include "net/http_client.hpp"
#include "test_dirs.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "transfer_support.hpp"

namespace {

using tez::ErrorCode;
namespace fs = std::filesystem;

std::string suffix() { return std::string(tez::service_domain_suffix()); }

TEST(TransferHosts, AllowListFollowsTheFiveRules) {
    const std::string s = suffix();
    struct Case { std::string host; bool allowed; };
    const std::vector<Case> cases = {
        {"app" + s, true},           {"a.b" + s, true},          {s, true},
        {s.substr(1), false},        {"APP" + s.substr(0, 1) + "X", false},
        {"localhost", true},         {"localhost.", false},      {"127.0.0.1", true},
        {"127.0.0.2", false},        {"192.168.1.20", true},     {"192.168.0.999", true},
        {"192.168.999.999", true},   {"192.168.1", false},       {"192.168.1.", false},
        {"192.168.1.2.3", false},    {"192.168.a.1", false},     {"192.168.1.1234", false},
        {"10.0.0.1", true},          {"10.001.2.300", true},     {"10.999.0.1", true},
        {"10.1.2", false},           {"10.1.2.3.4", false},      {"10.1..3", false},
        {"10.1.2.3456", false},      {"172.16.0.5", false},      {"[::1]", false},
        {"", false},                 {"evil.com", false},        {"x" + s + ".evil.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tez::is_allowed_host(c.host), c.allowed) << c.host;
}

// The table the page's allow-list is tested with too, so the two lists cannot drift apart.
TEST(TransferHosts, AgreesWithThePagesAllowList) {
    std::ifstream in(fs::path(__FILE__).parent_path() / ".." / "data" / "allowed-hosts.json");
    ASSERT_TRUE(in) << "tests/data/allowed-hosts.json";
    const auto table = nlohmann::json::parse(in);
    const std::string domain = suffix().substr(1);
    ASSERT_GT(table.at("hosts").size(), 20u);
    for (const auto& row : table.at("hosts")) {
        const std::string host = tez::replace_all(row.at(0).get<std::string>(), "{domain}", domain);
        EXPECT_EQ(tez::is_allowed_host(host), row.at(1).get<bool>()) << host;
    }
}

class TransferCheck : public ::testing::Test {
protected:
    void SetUp() override { app.data_dir.dir = fs::canonical(dir.path()); }
    tez::test::TempDir dir;
    tez::AppHandle app;
};

TEST_F(TransferCheck, UrlHostAndPathAreCheckedInOrder) {
    const std::string inside = (dir.path() / "Editing").string();
    const std::string outside = "/etc";
    struct Case { std::string url; std::string path; std::optional<std::string> want; };
    const std::vector<Case> cases = {
        {"http://localhost:3000/api/attachment/7/edit", inside, std::nullopt},
        {"http://LOCALHOST/x", inside, std::nullopt},
        {"https://app" + suffix() + "/x", inside, std::nullopt},
        {"http://192.168.0.12:8080/x", inside, std::nullopt},
        {"http://10.1.2.3/x", inside, std::nullopt},
        {"ftp://localhost/x", inside, std::nullopt},  // the client refuses it when sending
        {"api/attachment/7/edit", inside, "invalid url: relative URL without a base"},
        {"api/attachment/7/edit", outside, "invalid url: relative URL without a base"},
        {"http://:80/x", inside, "invalid url: empty host"},
        {"mailto:someone", inside, "url missing host"},
        {"http://172.16.0.5/x", inside, "host not allowed: 172.16.0.5"},
        {"http://127.0.0.2/x", inside, "host not allowed: 127.0.0.2"},
        {"http://[::1]/x", inside, "host not allowed: [::1]"},
        {"https://" + suffix().substr(1) + "/x", inside, "host not allowed: " + suffix().substr(1)},
        {"http://localhost/x", outside, "path not inside data directory: /etc"},
    };
    for (const auto& c : cases) {
        for (auto code : {ErrorCode::DOWNLOAD_FAILED, ErrorCode::UPLOAD_FAILED}) {
            auto r = tez::validate_transfer_request(app, c.url, c.path, code);
            if (!c.want) {
                EXPECT_TRUE(r.ok()) << c.url << ": " << r.error().message;
                continue;
            }
            ASSERT_FALSE(r.ok()) << c.url;
            EXPECT_EQ(r.error().code, code);
            EXPECT_EQ(r.error().message, *c.want) << c.url;
        }
    }
}

TEST(TransferCheckNoFolder, EveryTransferNeedsTheDataFolder) {
    tez::AppHandle app;
    auto r = tez::validate_transfer_request(app, "http://localhost/x", "/tmp/x", ErrorCode::UPLOAD_FAILED);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::UPLOAD_FAILED);
    EXPECT_EQ(r.error().message, "data directory not configured");
}

// The data folder's volume is not mounted: no transfer makes its folders on
// the bare mount point, and each says which folder it could not reach.
TEST(TransferCheckAbsentFolder, NothingIsMadeAndTheFolderIsNamed) {
    tez::test::TempDir mount;
    const fs::path data = fs::canonical(mount.path()) / "TEZ Helper";
    tez::AppHandle app;
    app.data_dir.dir = data;
    const std::string editing = (data / "Valuations" / "1234" / "Editing").string();
    const std::string why = "data directory " + data.string() + " cannot be reached: No such file or directory (os error 2)";
    const std::string url = "http://127.0.0.1:9/api/attachment/7/edit";
    struct Case {
        const char* what;
        tez::Result<tez::Json, tez::CommandError> r;
        ErrorCode code;
    };
    const Case cases[] = {
        {"download", tez::download_file(app, url, "k", editing), ErrorCode::DOWNLOAD_FAILED},
        {"archive", tez::download_and_extract_zip(app, url, "k", editing), ErrorCode::DOWNLOAD_FAILED},
        {"upload", tez::upload_file(app, url, "k", editing + "/report.docx", "report.docx", "text/plain"),
         ErrorCode::UPLOAD_FAILED},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.r.ok()) << c.what;
        EXPECT_EQ(c.r.error().code, c.code) << c.what;
        EXPECT_EQ(c.r.error().message, why) << c.what;
    }
    EXPECT_FALSE(fs::exists(data));
}

TEST(TransferErrors, StatusMapping) {
    struct Case { std::uint16_t status; std::string text; ErrorCode fallback; ErrorCode code; std::string msg; };
    const std::vector<Case> cases = {
        {401, "Unauthorized", ErrorCode::DOWNLOAD_FAILED, ErrorCode::AUTH_MISSING, "HTTP 401: Unauthorized"},
        {403, "", ErrorCode::UPLOAD_FAILED, ErrorCode::AUTH_MISSING, "HTTP 403"},
        {404, "gone", ErrorCode::DOWNLOAD_FAILED, ErrorCode::FILE_NOT_FOUND, "HTTP 404: gone"},
        {404, "", ErrorCode::UPLOAD_FAILED, ErrorCode::FILE_NOT_FOUND, "HTTP 404"},
        {500, "", ErrorCode::DOWNLOAD_FAILED, ErrorCode::DOWNLOAD_FAILED, "HTTP 500"},
        {500, "   ", ErrorCode::DOWNLOAD_FAILED, ErrorCode::DOWNLOAD_FAILED, "HTTP 500:    "},
        {400, "bad", ErrorCode::UPLOAD_FAILED, ErrorCode::UPLOAD_FAILED, "HTTP 400: bad"},
        {409, "x", ErrorCode::DOWNLOAD_FAILED, ErrorCode::DOWNLOAD_FAILED, "HTTP 409: x"},
        {429, "x", ErrorCode::UPLOAD_FAILED, ErrorCode::UPLOAD_FAILED, "HTTP 429: x"},
        {503, "a\nb", ErrorCode::DOWNLOAD_FAILED, ErrorCode::DOWNLOAD_FAILED, "HTTP 503: a\nb"},
        {402, "", ErrorCode::UPLOAD_FAILED, ErrorCode::UPLOAD_FAILED, "HTTP 402"},
    };
    for (const auto& c : cases) {
        auto e = tez::http_status_error(c.status, c.text, c.fallback);
        EXPECT_EQ(e.code, c.code) << c.status;
        EXPECT_EQ(e.message, c.msg);
    }
}

TEST(TransferErrors, FailureClassesAndStatusDetail) {
    using K = tez::net::HttpErrorKind;
    struct Case { K kind; ErrorCode code; };
    for (auto c : {Case{K::Timeout, ErrorCode::NETWORK_ERROR}, Case{K::Connect, ErrorCode::NETWORK_ERROR},
                   Case{K::Builder, ErrorCode::UPLOAD_FAILED}, Case{K::Request, ErrorCode::UPLOAD_FAILED},
                   Case{K::Redirect, ErrorCode::UPLOAD_FAILED}, Case{K::Body, ErrorCode::UPLOAD_FAILED}}) {
        auto e = tez::request_error({c.kind, "text"}, ErrorCode::UPLOAD_FAILED);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, "text");
    }
    EXPECT_EQ(tez::status_detail(200), "200 OK");
    EXPECT_EQ(tez::status_detail(204), "204 No Content");
    EXPECT_EQ(tez::status_detail(404), "404 Not Found");
    EXPECT_EQ(tez::status_detail(299), "299 <unknown status code>");
}

TEST(TransferErrors, BodyTextIsDecodedByItsCharset) {
    EXPECT_EQ(tez::decode_body_text("caf\xc3\xa9", std::nullopt), "caf\xc3\xa9");
    EXPECT_EQ(tez::decode_body_text("caf\xe9", "text/plain; charset=ISO-8859-1"), "caf\xc3\xa9");
    EXPECT_EQ(tez::decode_body_text("caf\xe9", "text/plain"), "caf\xef\xbf\xbd");
    EXPECT_EQ(tez::decode_body_text("x\xff", "text/plain; charset=\"utf-8\""), "x\xef\xbf\xbd");
    EXPECT_EQ(tez::decode_body_text("ok", "text/plain; charset=no-such-charset"), "ok");
}

TEST(TransferHeaders, ThreeHeadersInOrder) {
    auto h = tez::transfer_headers("");
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].name, "Authorization");
    EXPECT_EQ(h[0].value, "Bearer ");
    EXPECT_EQ(h[1].name, "x-tez-app-id");
    EXPECT_EQ(h[1].value, "tez-helper");
    EXPECT_EQ(h[2].name, "x-tez-app-version");
    EXPECT_EQ(h[2].value, tez::identity::kVersion);  // the project version
    EXPECT_FALSE(tez::net::valid_header_value("a\nb"));
    EXPECT_FALSE(tez::net::valid_header_value("a\rb"));
    EXPECT_FALSE(tez::net::valid_header_value(std::string("a\0b", 3)));
    EXPECT_FALSE(tez::net::valid_header_value("a\x7f"));
    EXPECT_TRUE(tez::net::valid_header_value("a\tb \xc3\xa9"));
}

TEST(TrustedRoots, EmbeddedSetIsAPemBundleOfManyRoots) {
    const auto pem = tez::net::trusted_roots_pem();
    std::size_t count = 0;
    for (std::size_t pos = 0; (pos = pem.find("-----BEGIN CERTIFICATE-----", pos)) != std::string_view::npos; ++pos)
        ++count;
    EXPECT_GT(count, 100u);
    EXPECT_EQ(pem.find("PRIVATE KEY"), std::string_view::npos);
}

TEST(FileNames, HeaderValueText) {
    EXPECT_EQ(tez::header_value_text(std::nullopt), std::nullopt);
    EXPECT_EQ(tez::header_value_text(""), std::optional<std::string>(""));
    EXPECT_EQ(tez::header_value_text("a\tb ~"), std::optional<std::string>("a\tb ~"));
    EXPECT_EQ(tez::header_value_text("caf\xc3\xa9"), std::nullopt);
    EXPECT_EQ(tez::header_value_text("a\x01"), std::nullopt);
    EXPECT_EQ(tez::header_value_text("a\x7f"), std::nullopt);
}

TEST(FileNames, HeaderValueUtf8) {
    EXPECT_EQ(tez::header_value_utf8(std::nullopt), std::nullopt);
    EXPECT_EQ(tez::header_value_utf8(""), std::optional<std::string>(""));
    EXPECT_EQ(tez::header_value_utf8("caf\xc3\xa9\tx"), std::optional<std::string>("caf\xc3\xa9\tx"));
    EXPECT_EQ(tez::header_value_utf8("caf\xe9"), std::nullopt);
    EXPECT_EQ(tez::header_value_utf8("\xc3"), std::nullopt);
    EXPECT_EQ(tez::header_value_utf8("a\x01"), std::nullopt);
    EXPECT_EQ(tez::header_value_utf8("a\x7f"), std::nullopt);
}

TEST(FileNames, ContentDispositionFilename) {
    struct Case { std::string value; std::optional<std::string> name; };
    const std::vector<Case> cases = {
        {R"(attachment; filename="report.docx")", "report.docx"},
        {"attachment; filename=report.docx; size=3", "report.docx"},
        {"attachment; filename=report.docx", "report.docx"},
        {R"(attachment; filename="a;b.docx")", "a"},
        // The extended parameter wins wherever it stands, with its charset
        // and the parameter's name in any case; one that does not decode to a
        // name leaves the plain one.
        {"attachment; filename*=UTF-8''r%C3%A9.docx", "r\xc3\xa9.docx"},
        {R"(attachment; filename*=UTF-8''x.docx; filename="plain.docx")", "x.docx"},
        {R"(attachment; filename="plain.docx"; FileName*=utf-8'fr'%C3%89t%C3%A9%20n%C2%B03.docx)",
         "\xc3\x89t\xc3\xa9 n\xc2\xb0" "3.docx"},
        {"attachment; filename*=ISO-8859-1''caf%E9.txt", "caf\xc3\xa9.txt"},
        {R"(attachment; filename="a;filename*=UTF-8''no.txt"; filename*=UTF-8''yes.txt)", "yes.txt"},
        {R"(attachment; filename*=windows-1252''x.txt; filename="plain.docx")", "plain.docx"},
        {R"(attachment; filename*=UTF-8''a%00b.txt; filename="plain.docx")", "plain.docx"},
        {R"(attachment; filename*=UTF-8''a%0Ab.txt; filename="plain.docx")", "plain.docx"},
        {R"(attachment; filename*=UTF-8''%FF.txt; filename="plain.docx")", "plain.docx"},
        {R"(attachment; filename*=UTF-8''%20; filename="plain.docx")", "plain.docx"},
        {R"(attachment; filename*=noquotes.txt; filename="plain.docx")", "plain.docx"},
        {"attachment; filename*=UTF-8''..%2F..%2Fevil.exe", "../../evil.exe"},
        // A plain name in raw UTF-8 stands as it is.
        {"attachment; filename=\"\xc3\x89valuation \xc3\xa9t\xc3\xa9 \xe2\x80\x93 n\xc2\xb0" "3.docx\"",
         "\xc3\x89valuation \xc3\xa9t\xc3\xa9 \xe2\x80\x93 n\xc2\xb0" "3.docx"},
        {R"(attachment; filename= "spaced.docx")", std::nullopt},
        {R"(attachment; filename="")", std::nullopt},
        {R"(attachment; FILENAME="x.docx")", std::nullopt},
        {R"(attachment; filename=""quoted.docx"")", "quoted.docx"},
        {R"(attachment; filename="  padded.docx  ")", "padded.docx"},
        {R"(attachment; filename="50%25 \x.docx")", R"(50%25 \x.docx)"},
        {"inline", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tez::content_disposition_filename(c.value), c.name) << c.value;
}

TEST(FileNames, Cleaning) {
    struct Case { std::string in, out; };
    for (const auto& c : std::vector<Case>{{R"(C:\Users\x\doc.docx)", "C__Users_x_doc.docx"},
                                          {"../../evil.exe", "____evil.exe"},
                                          {"a..b", "a_b"},
                                          {"a...b", "a_.b"},
                                          {"a....b", "a__b"},
                                          {"plain name.pdf", "plain name.pdf"},
                                          {"a/b:c\\d", "a_b_c_d"},
                                          {".", "_"},
                                          {".hidden", ".hidden"}})
        EXPECT_EQ(tez::sanitize_file_name(c.in), c.out) << c.in;
    EXPECT_EQ(tez::sanitize_optional_name(std::nullopt), std::nullopt);
    EXPECT_EQ(tez::default_download_name(std::nullopt), "download");
    EXPECT_EQ(tez::default_download_name("x"), "x");
}

TEST(FileNames, NumberedForms) {
    struct Case { std::string name; std::string first; };
    for (const auto& c : std::vector<Case>{{"report.docx", "report (1).docx"},
                                          {"archive.tar.gz", "archive.tar (1).gz"},
                                          {"README", "README (1)"},
                                          {".env", ".env (1)"},
                                          {"file.", "file (1)."}})
        EXPECT_EQ(tez::numbered_name(c.name, 1), c.first) << c.name;
    EXPECT_EQ(tez::numbered_name("a.b", 999), "a (999).b");
}

// The first free name in a folder, found relative to the folder's descriptor.
static tez::Result<std::string, std::error_code> first_free(const tez::Fd& dir, const std::string& name) {
    return tez::claim_free_name_at(dir.get(), name, [](const std::string&) { return 0; });
}

TEST(FileNames, FirstFreeNameAndExhaustion) {
    tez::test::TempDir d;
    const tez::Fd dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    EXPECT_EQ(*first_free(dir, "report.docx"), "report.docx");
    tez::test::write_file(d.path() / "report.docx", "x");
    EXPECT_EQ(*first_free(dir, "report.docx"), "report (1).docx");
    tez::test::write_file(d.path() / "report (1).docx", "x");
    EXPECT_EQ(*first_free(dir, "report.docx"), "report (2).docx");

    tez::test::write_file(d.path() / "n", "x");
    for (int i = 1; i <= 999; ++i) tez::test::write_file(d.path() / ("n (" + std::to_string(i) + ")"), "x");
    auto r = tez::filename_resolve_error(first_free(dir, "n"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::DOWNLOAD_FAILED);
    EXPECT_EQ(r.error().message, "filename resolve: filename collision exhausted");
}

TEST(FileNames, ClaimSkipsNamesLostToOthers) {
    tez::test::TempDir d;
    const tez::Fd dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    std::vector<std::string> tried;
    auto r = tez::claim_free_name_at(dir.get(), "a.txt", [&](const std::string& n) {
        tried.push_back(n);
        return tried.size() < 3 ? EEXIST : 0;
    });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "a (2).txt");
    EXPECT_EQ(tried, (std::vector<std::string>{"a.txt", "a (1).txt", "a (2).txt"}));
    auto bad = tez::claim_free_name_at(dir.get(), "a.txt", [](const std::string&) { return EACCES; });
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().value(), EACCES);
}

TEST(FileNames, TempStampsAreHexTimeThenCounterAndUnique) {
    const std::regex form("[0-9a-f]+");
    std::set<std::string> seen;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto s = tez::temp_name_stamp();
                std::lock_guard lock(mu);
                seen.insert(std::move(s));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), 4000u);
    for (const auto& s : seen) EXPECT_TRUE(std::regex_match(s, form)) << s;
    // The time part is the current Unix time in ms.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string now_hex = fmt::format("{:x}", ms);
    const std::string s = tez::temp_name_stamp();
    EXPECT_EQ(s.substr(0, now_hex.size() - 3), now_hex.substr(0, now_hex.size() - 3));
}

TEST(MediaType, ParsedAndNormalised) {
    struct Case { std::string in; std::optional<std::string> out; };
    const std::vector<Case> cases = {
        {"text/plain", "text/plain"},
        {"Application/VND.Openxmlformats-Officedocument.Wordprocessingml.Document",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"text/plain; Charset=UTF-8", "text/plain; charset=utf-8"},
        {"text/plain;charset=\"UTF-8\"", "text/plain;charset=\"utf-8\""},
        {"text/plain; Name=Value", "text/plain; name=Value"},
        {"", std::nullopt},
        {"text", std::nullopt},
        {"text/", std::nullopt},
        {"/plain", std::nullopt},
        {"te xt/plain", std::nullopt},
        {"text/plain; =x", std::nullopt},
        {"text/plain; a", std::nullopt},
        {"text/plain; a=\"open", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = tez::parse_media_type(c.in);
        if (c.out) {
            ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
            EXPECT_EQ(*r, *c.out);
        } else {
            EXPECT_FALSE(r.ok()) << c.in;
        }
    }
}

}  // namespace
