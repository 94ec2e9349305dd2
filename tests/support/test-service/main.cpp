// tez-test-service: the service's five endpoints on loopback, served from a
// folder of fixture files, recording every request, with switches that make a
// path answer with another status, body, header, delay, truncation, dropped
// connection or redirect. See README.md beside this file.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kNoContentType = "X-Test-No-Content-Type";

struct Options {
    fs::path fixtures;
    std::string host = "127.0.0.1";
    int port = 0;
    std::optional<int> https_port;
    std::string cert, key;
    std::optional<fs::path> record_file;
    std::optional<fs::path> port_file;
    std::optional<std::string> api_key;
    bool tap = true;
    bool store_uploads = true;
};

[[noreturn]] void usage(int code) {
    std::cerr <<
        R"(usage: tez-test-service --fixtures DIR [options]
  --fixtures DIR        attachments/<id>/<file>, zips/<coll>/<ref>.zip
  --host ADDR           listen address (127.0.0.1)
  --port N              HTTP port (0: any free port)
  --https-port N        also serve HTTPS on N (0: any), needs --cert and --key
  --cert FILE --key FILE  PEM certificate and key for HTTPS
  --record FILE         append every request as one JSON line
  --port-file FILE      write {"http":N,"https":M} once listening
  --api-key KEY         answer 401 unless "Authorization: Bearer KEY"
  --no-tap              no header-order recording and no "drop" (benchmarks)
  --discard-uploads     do not store uploaded files
)";
    std::exit(code);
}

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage(2);
            return argv[++i];
        };
        if (a == "--fixtures") o.fixtures = next();
        else if (a == "--host") o.host = next();
        else if (a == "--port") o.port = std::stoi(next());
        else if (a == "--https-port") o.https_port = std::stoi(next());
        else if (a == "--cert") o.cert = next();
        else if (a == "--key") o.key = next();
        else if (a == "--record") o.record_file = next();
        else if (a == "--port-file") o.port_file = next();
        else if (a == "--api-key") o.api_key = next();
        else if (a == "--no-tap") o.tap = false;
        else if (a == "--discard-uploads") o.store_uploads = false;
        else if (a == "--help" || a == "-h") usage(0);
        else usage(2);
    }
    if (o.fixtures.empty()) usage(2);
    if (o.https_port && (o.cert.empty() || o.key.empty())) usage(2);
    return o;
}

// What one path answers instead of its default, set through /__control/behaviour.
struct Behaviour {
    std::optional<int> status;
    std::optional<std::string> body;
    std::optional<std::string> body_file;
    bool set_content_type = false;
    std::optional<std::string> content_type;  // set and none: no header at all
    bool set_content_disposition = false;
    std::optional<std::string> content_disposition;
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;
    std::optional<std::string> hold;  // wait before answering until this gate is released
    int chunk_delay_ms = 0;
    int read_delay_ms = 0;  // uploads: a pause after every 256 KiB received
    std::size_t chunk_size = 64 * 1024;
    std::optional<std::size_t> truncate_after;
    bool drop = false;
    std::optional<std::string> redirect;
    int redirect_status = 302;
    int times = -1;  // requests it applies to; -1 for all
};

Behaviour behaviour_from(const json& j) {
    Behaviour b;
    if (j.contains("status")) b.status = j["status"].get<int>();
    if (j.contains("body")) b.body = j["body"].get<std::string>();
    if (j.contains("body_file")) b.body_file = j["body_file"].get<std::string>();
    if (j.contains("content_type")) {
        b.set_content_type = true;
        if (!j["content_type"].is_null()) b.content_type = j["content_type"].get<std::string>();
    }
    if (j.contains("content_disposition")) {
        b.set_content_disposition = true;
        if (!j["content_disposition"].is_null()) b.content_disposition = j["content_disposition"].get<std::string>();
    }
    if (j.contains("headers"))
        for (const auto& h : j["headers"]) b.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    b.delay_ms = j.value("delay_ms", 0);
    if (j.contains("hold")) b.hold = j["hold"].get<std::string>();
    b.chunk_delay_ms = j.value("chunk_delay_ms", 0);
    b.read_delay_ms = j.value("read_delay_ms", 0);
    b.chunk_size = j.value("chunk_size", std::size_t{64 * 1024});
    if (j.contains("truncate_after")) b.truncate_after = j["truncate_after"].get<std::size_t>();
    b.drop = j.value("drop", false);
    if (j.contains("redirect")) b.redirect = j["redirect"].get<std::string>();
    b.redirect_status = j.value("redirect_status", 302);
    b.times = j.value("times", -1);
    return b;
}

std::string hex(const unsigned char* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
    return s;
}

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
    std::string hex_digest() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), out, &len);
        return hex(out, len);
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

class Service {
public:
    explicit Service(Options o) : opt_(std::move(o)) {
        if (opt_.record_file) record_out_.open(*opt_.record_file, std::ios::app);
    }

    const Options& options() const { return opt_; }

    std::optional<Behaviour> take_behaviour(const std::string& path) {
        std::lock_guard lock(mu_);
        auto it = behaviours_.find(path);
        if (it == behaviours_.end()) return std::nullopt;
        Behaviour b = it->second;
        if (it->second.times > 0 && --it->second.times == 0) behaviours_.erase(it);
        return b;
    }
    // The tap looks without using up a "times".
    bool drops(const std::string& path) {
        std::lock_guard lock(mu_);
        auto it = behaviours_.find(path);
        if (it == behaviours_.end() || !it->second.drop) return false;
        if (it->second.times > 0 && --it->second.times == 0) behaviours_.erase(it);
        return true;
    }
    void set_behaviour(const std::string& path, Behaviour b) {
        std::lock_guard lock(mu_);
        behaviours_[path] = std::move(b);
    }
    // A held answer waits for its gate, at most two minutes, so that a test that
    // fails before releasing it leaves no request hanging.
    void wait_released(const std::string& gate) {
        std::unique_lock lock(mu_);
        released_cv_.wait_for(lock, std::chrono::minutes(2), [&] { return released_.count(gate) > 0; });
    }
    void release(const std::string& gate) {
        {
            std::lock_guard lock(mu_);
            released_.insert(gate);
        }
        released_cv_.notify_all();
    }
    void reset() {
        std::lock_guard lock(mu_);
        released_.clear();
        behaviours_.clear();
        records_.clear();
        locked_.clear();
        upload_bytes_in_ = 0;
    }
    // Body bytes every upload took in so far, counted as they arrive.
    void took_upload_bytes(std::uint64_t n) {
        std::lock_guard lock(mu_);
        upload_bytes_in_ += n;
    }

    void tap_headers(int port, std::vector<std::pair<std::string, std::string>> h) {
        std::lock_guard lock(mu_);
        tapped_[port] = std::move(h);
    }
    std::optional<std::vector<std::pair<std::string, std::string>>> tapped(int port) {
        std::lock_guard lock(mu_);
        auto it = tapped_.find(port);
        if (it == tapped_.end()) return std::nullopt;
        auto h = std::move(it->second);
        tapped_.erase(it);
        return h;
    }

    void record(json r) {
        std::lock_guard lock(mu_);
        r["seq"] = records_.size();
        if (record_out_) record_out_ << r.dump() << '\n' << std::flush;
        records_.push_back(std::move(r));
    }
    json records() {
        std::lock_guard lock(mu_);
        json a = json::array();
        for (const auto& r : records_) a.push_back(r);
        return a;
    }
    void lock_doc(const std::string& id, bool on) {
        std::lock_guard lock(mu_);
        if (on)
            locked_.insert(id);
        else
            locked_.erase(id);
    }
    json state() {
        std::lock_guard lock(mu_);
        json s;
        s["locked"] = json::array();
        for (const auto& id : locked_) s["locked"].push_back(id);
        s["upload_bytes_in"] = upload_bytes_in_;
        return s;
    }

private:
    Options opt_;
    std::mutex mu_;
    std::map<std::string, Behaviour> behaviours_;
    std::map<int, std::vector<std::pair<std::string, std::string>>> tapped_;
    std::vector<json> records_;
    std::set<std::string> locked_;
    std::set<std::string> released_;
    std::condition_variable released_cv_;
    std::uint64_t upload_bytes_in_ = 0;
    std::ofstream record_out_;
};

json header_list(Service& svc, const httplib::Request& req) {
    json list = json::array();
    if (auto tapped = svc.tapped(req.remote_port)) {
        for (auto& [k, v] : *tapped) list.push_back(json::array({k, v}));
    } else {
        for (const auto& [k, v] : req.headers)
            if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
                list.push_back(json::array({k, v}));
    }
    return list;
}

json base_record(Service& svc, const httplib::Request& req) {
    json r;
    r["method"] = req.method;
    r["target"] = req.target;
    r["path"] = req.path;
    r["headers"] = header_list(svc, req);
    return r;
}

bool authorized(Service& svc, const httplib::Request& req) {
    const auto& key = svc.options().api_key;
    return !key || req.get_header_value("Authorization") == "Bearer " + *key;
}

std::string type_for(const fs::path& p) {
    // The registered media types of the office formats a record holds.
    static const std::map<std::string, std::string> types = {
        {".doc", "application/msword"},
        {".dot", "application/msword"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
        {".docm", "application/vnd.ms-word.document.macroEnabled.12"},
        {".xls", "application/vnd.ms-excel"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".odt", "application/vnd.oasis.opendocument.text"},
        {".ott", "application/vnd.oasis.opendocument.text-template"},
        {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {".odp", "application/vnd.oasis.opendocument.presentation"},
        {".odg", "application/vnd.oasis.opendocument.graphics"},
        {".rtf", "application/rtf"},
        {".csv", "text/csv"},
        {".pdf", "application/pdf"},
        {".txt", "text/plain; charset=utf-8"},
        {".zip", "application/zip"},
    };
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

// The first regular file in attachments/<id>/.
std::optional<fs::path> attachment_file(const Service& svc, const std::string& id) {
    const fs::path dir = svc.options().fixtures / "attachments" / id;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
    if (files.empty()) return std::nullopt;
    std::sort(files.begin(), files.end());
    return files.front();
}

// Streams a body from memory or a file, honouring the chunk size, the delay
// between chunks and a truncation (the connection is closed there).
void serve_body(httplib::Response& res, const Behaviour& b, std::optional<fs::path> file, std::string text,
                const std::string& content_type) {
    std::size_t size = text.size();
    std::shared_ptr<std::FILE> fp;
    if (file) {
        fp.reset(std::fopen(file->c_str(), "rb"), [](std::FILE* f) {
            if (f) std::fclose(f);
        });
        if (!fp) {
            res.status = 500;
            res.set_content("fixture missing: " + file->string(), "text/plain");
            return;
        }
        std::error_code ec;
        size = static_cast<std::size_t>(fs::file_size(*file, ec));
    }
    auto shared_text = std::make_shared<std::string>(std::move(text));
    const std::size_t limit = b.truncate_after.value_or(size);
    res.set_content_provider(
        size, content_type,
        [fp, shared_text, b, limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= limit) return false;  // cut: the connection ends short
            if (b.chunk_delay_ms > 0 && offset > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(b.chunk_delay_ms));
            std::size_t n = std::min({length, b.chunk_size, limit - offset});
            std::string buf(n, '\0');
            if (fp) {
                n = ::pread(fileno(fp.get()), buf.data(), n, static_cast<off_t>(offset));
                if (static_cast<ssize_t>(n) <= 0) return false;
            } else {
                buf = shared_text->substr(offset, n);
            }
            return sink.write(buf.data(), n);
        });
    if (content_type.empty()) res.headers.erase("Content-Type");
}

// The shared answer path of the GET endpoints: a behaviour first, else the default.
void answer(Service& svc, const httplib::Request& req, httplib::Response& res, std::optional<fs::path> file,
            std::string default_name, std::optional<std::string> default_type, int missing_status,
            std::string missing_body) {
    json rec = base_record(svc, req);
    auto b = svc.take_behaviour(req.path).value_or(Behaviour{});
    if (b.hold) svc.wait_released(*b.hold);
    if (b.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.delay_ms));
    rec["body_size"] = req.body.size();
    svc.record(rec);
    if (!authorized(svc, req) && !b.status) {
        res.status = 401;
        res.set_content("Unauthorized", "text/plain");
        return;
    }
    for (const auto& [k, v] : b.headers) res.set_header(k, v);
    if (b.redirect) {
        res.status = b.redirect_status;
        res.set_header("Location", *b.redirect);
        return;
    }
    if (b.body_file) file = fs::path(*b.body_file);
    if (b.status) res.status = *b.status;
    if (b.body || (b.status && !b.body_file && (*b.status < 200 || *b.status > 299))) {
        file.reset();
    } else if (!file) {
        res.status = missing_status;
        if (missing_status == 204) return;
        res.set_content(missing_body, "text/plain");
        return;
    }
    if (res.status == 204) return;
    if (file && default_name.empty()) default_name = file->filename().string();
    std::string type = b.set_content_type ? b.content_type.value_or("")
                                          : default_type.value_or(file ? type_for(*file) : "text/plain");
    if (b.set_content_disposition) {
        if (b.content_disposition) res.headers.emplace("Content-Disposition", *b.content_disposition);
    } else if (file && !default_name.empty()) {
        res.headers.emplace("Content-Disposition", fmt::format("attachment; filename=\"{}\"", default_name));
    }
    serve_body(res, b, file, b.body.value_or(""), type);
    if (b.set_content_type) {
        res.headers.erase("Content-Type");
        if (b.content_type)
            res.headers.emplace("Content-Type", *b.content_type);
        else
            res.set_header(std::string(kNoContentType), "1");
    }
}

// The behaviour's headers, then its redirect, else a 401 for a missing key
// unless the behaviour sets a status; false when one of them answered.
bool headers_then_redirect_or_401(Service& svc, const httplib::Request& req, httplib::Response& res,
                                  const Behaviour& b) {
    for (const auto& [k, v] : b.headers) res.set_header(k, v);
    if (b.redirect) {
        res.status = b.redirect_status;
        res.set_header("Location", *b.redirect);
        return false;
    }
    if (!authorized(svc, req) && !b.status) {
        res.status = 401;
        res.set_content("Unauthorized", "text/plain");
        return false;
    }
    return true;
}

void answer_simple(Service& svc, const httplib::Request& req, httplib::Response& res, json rec, int status,
                   const std::string& body) {
    auto b = svc.take_behaviour(req.path).value_or(Behaviour{});
    if (b.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.delay_ms));
    svc.record(std::move(rec));
    // Held once recorded, so that a test sees the request arrive and acts while it waits.
    if (b.hold) svc.wait_released(*b.hold);
    if (!headers_then_redirect_or_401(svc, req, res, b)) return;
    res.status = b.status.value_or(status);
    const std::string text = b.body.value_or(body);
    if (res.status != 204 && !text.empty()) {
        std::string type = b.set_content_type ? b.content_type.value_or("") : "text/plain";
        res.set_content(text, type.empty() ? "text/plain" : type);
        if (b.set_content_type && !b.content_type) res.headers.erase("Content-Type");
    }
}

// A streamed body leaves the status unset (-1) until the server sends it as 200.
bool granted(const httplib::Response& res) { return res.status == -1 || (res.status >= 200 && res.status <= 299); }

void install_routes(httplib::Server& srv, Service& svc) {
    srv.Get(R"(/api/attachment/([^/]+)/edit)", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        auto file = attachment_file(svc, id);
        answer(svc, req, res, file, "", std::nullopt, 404, "Attachment not found");
        // Only a checkout the service granted locks the document, as the real one does.
        if (file && granted(res)) svc.lock_doc(id, true);
    });
    srv.Get(R"(/api/attachment/helper-zip/([^/]+)/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
        const fs::path zip = svc.options().fixtures / "zips" / std::string(req.matches[1]) /
                             (std::string(req.matches[2]) + ".zip");
        std::error_code ec;
        std::optional<fs::path> file;
        if (fs::is_regular_file(zip, ec)) file = zip;
        answer(svc, req, res, file, "", "application/zip", 204, "");
    });
    srv.Get("/api/helper/ping", [&](const httplib::Request& req, httplib::Response& res) {
        answer_simple(svc, req, res, base_record(svc, req), 200, "ok");
    });
    srv.Put(R"(/api/attachment/([^/]+)/helperunlock)", [&](const httplib::Request& req, httplib::Response& res) {
        json rec = base_record(svc, req);
        rec["body_size"] = req.body.size();
        answer_simple(svc, req, res, std::move(rec), 200, "");
        // A refused unlock (a switch's status, a wrong key) leaves the document locked.
        if (granted(res)) svc.lock_doc(req.matches[1], false);
    });
    srv.Put(R"(/api/attachment/([^/]+)/replace)",
            [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                const std::string id = req.matches[1];
                json rec = base_record(svc, req);
                json parts = json::array();
                std::uint64_t body_size = 0;
                // Each part's bytes go to a file beside the fixture, hashed as they arrive.
                struct Part {
                    httplib::MultipartFormData meta;
                    std::uint64_t size = 0;
                    Sha256 sha;
                    std::unique_ptr<std::ofstream> out;
                    fs::path tmp;
                };
                std::vector<std::unique_ptr<Part>> got;
                const fs::path dir = svc.options().fixtures / "attachments" / id;
                auto b = svc.take_behaviour(req.path).value_or(Behaviour{});
                auto pace = [&, step = std::uint64_t{0}, counted = std::uint64_t{0}](std::uint64_t total) mutable {
                    svc.took_upload_bytes(total - counted);
                    counted = total;
                    if (b.read_delay_ms <= 0) return;
                    while (total >= (step + 1) * 256 * 1024) {
                        ++step;
                        std::this_thread::sleep_for(std::chrono::milliseconds(b.read_delay_ms));
                    }
                };
                bool ok = true;
                if (req.is_multipart_form_data()) {
                    ok = reader(
                        [&](const httplib::MultipartFormData& f) {
                            auto p = std::make_unique<Part>();
                            p->meta = f;
                            if (svc.options().store_uploads && f.name == "file") {
                                std::error_code ec;
                                fs::create_directories(dir, ec);
                                p->tmp = dir / fmt::format(".upload-{}.part", ::getpid() ^ reinterpret_cast<std::uintptr_t>(p.get()));
                                p->out = std::make_unique<std::ofstream>(p->tmp, std::ios::binary);
                            }
                            got.push_back(std::move(p));
                            return true;
                        },
                        [&](const char* data, std::size_t n) {
                            auto& p = *got.back();
                            p.size += n;
                            body_size += n;
                            p.sha.update(data, n);
                            if (p.out) p.out->write(data, static_cast<std::streamsize>(n));
                            pace(body_size);
                            return true;
                        });
                } else {
                    Sha256 sha;
                    ok = reader([&](const char* data, std::size_t n) {
                        body_size += n;
                        sha.update(data, n);
                        pace(body_size);
                        return true;
                    });
                    rec["body_sha256"] = sha.hex_digest();
                }
                for (auto& p : got) {
                    json pj;
                    pj["name"] = p->meta.name;
                    pj["filename"] = p->meta.filename;
                    pj["content_type"] = p->meta.content_type;
                    pj["size"] = p->size;
                    pj["sha256"] = p->sha.hex_digest();
                    parts.push_back(pj);
                }
                rec["parts"] = parts;
                rec["body_size"] = body_size;
                rec["complete"] = ok;
                // A redirect stands for a gateway in front of the service: nothing is stored.
                const bool accepted = ok && authorized(svc, req) && !b.redirect &&
                                      (!b.status || (*b.status >= 200 && *b.status < 300));
                // A replaced document takes the uploaded bytes under its old name.
                for (auto& p : got) {
                    if (!p->out) continue;
                    p->out->close();
                    std::error_code ec;
                    auto old = attachment_file(svc, id);
                    if (accepted && p == got.front()) {
                        const fs::path target = old ? *old : dir / (p->meta.filename.empty() ? "upload" : p->meta.filename);
                        fs::rename(p->tmp, target, ec);
                    } else {
                        fs::remove(p->tmp, ec);
                    }
                }
                // Recorded before the hold and the delay, so a test can act between receipt and answer.
                svc.record(rec);
                if (b.hold) svc.wait_released(*b.hold);
                if (b.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.delay_ms));
                if (!headers_then_redirect_or_401(svc, req, res, b)) return;
                res.status = b.status.value_or(200);
                const std::string text = b.body.value_or(res.status == 200 ? "{}" : "");
                if (res.status != 204 && !text.empty())
                    res.set_content(text, b.set_content_type ? b.content_type.value_or("text/plain") : "application/json");
            });

    // Anything else is recorded too, then refused.
    auto unknown = [&](const httplib::Request& req, httplib::Response& res) {
        json rec = base_record(svc, req);
        rec["body_size"] = req.body.size();
        svc.record(std::move(rec));
        res.status = 404;
        res.set_content("no such endpoint", "text/plain");
    };

    // Control endpoints for tests.
    srv.Get("/__control/requests", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(svc.records().dump(), "application/json");
    });
    srv.Get("/__control/state", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(svc.state().dump(), "application/json");
    });
    srv.Post("/__control/reset", [&](const httplib::Request&, httplib::Response& res) {
        svc.reset();
        res.set_content("{}", "application/json");
    });
    srv.Post("/__control/release", [&](const httplib::Request& req, httplib::Response& res) {
        try {
            svc.release(json::parse(req.body).at("hold").get<std::string>());
            res.set_content("{}", "application/json");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain");
        }
    });
    srv.Post("/__control/behaviour", [&](const httplib::Request& req, httplib::Response& res) {
        try {
            const json j = json::parse(req.body);
            svc.set_behaviour(j.at("path").get<std::string>(), behaviour_from(j));
            res.set_content("{}", "application/json");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain");
        }
    });
    srv.Get(".*", unknown);
    srv.Put(".*", unknown);
    srv.Delete(".*", unknown);
}

// ---- the tap: records each request head's header lines in order, can drop a
// connection before any answer, and forwards everything else to the server ----

int listen_on(const std::string& host, int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 512) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    return s;
}

int bound_port(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The server library always sends a Content-Type with a body; the marker
// header kNoContentType asks the tap to take both out.

std::string filter_response_head(const std::string& head) {
    if (head.find(kNoContentType) == std::string::npos) return head;
    std::string out;
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        const std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        auto lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (lower.rfind("content-type:", 0) == 0 || line.rfind(kNoContentType, 0) == 0) continue;
        out += line;
        out += "\r\n";
    }
    return out;
}

void pump(int client, int server) {
    std::vector<char> buf(256 * 1024);
    std::string response_head;  // until the first answer's head has been passed on
    bool head_done = false;
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        fds[0].events = open[0] ? POLLIN : 0;
        fds[1].events = open[1] ? POLLIN : 0;
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int from = i == 0 ? client : server;
            const int to = i == 0 ? server : client;
            ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
            if (n > 0 && i == 1 && !head_done) {
                response_head.append(buf.data(), static_cast<std::size_t>(n));
                const auto end = response_head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                head_done = true;
                const std::string out = filter_response_head(response_head.substr(0, end + 2)) + "\r\n" +
                                        response_head.substr(end + 4);
                if (!send_all(to, out.data(), out.size())) n = 0;
                else continue;
            }
            if (n <= 0 || !send_all(to, buf.data(), static_cast<std::size_t>(n))) {
                open[i] = false;
                ::shutdown(to, SHUT_WR);
                if (i == 1) open[0] = false;  // the server is done: so is the exchange
            }
        }
    }
}

void tap_connection(Service& svc, int client, int backend_port) {
    std::string head;
    char buf[8192];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(client);
            return;
        }
        head.append(buf, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method, target;
    {
        std::size_t pos = 0;
        bool first = true;
        while (pos < end) {
            std::size_t eol = head.find("\r\n", pos);
            std::string line = head.substr(pos, eol - pos);
            pos = eol + 2;
            if (first) {
                first = false;
                auto sp1 = line.find(' ');
                auto sp2 = line.find(' ', sp1 + 1);
                method = line.substr(0, sp1);
                target = line.substr(sp1 + 1, sp2 - sp1 - 1);
                continue;
            }
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
            headers.emplace_back(line.substr(0, colon), v);
        }
    }
    const std::string path = target.substr(0, target.find('?'));
    if (svc.drops(path)) {
        json r;
        r["method"] = method;
        r["target"] = target;
        r["path"] = path;
        json list = json::array();
        for (auto& [k, v] : headers) list.push_back(json::array({k, v}));
        r["headers"] = list;
        r["dropped"] = true;
        svc.record(r);
        ::close(client);
        return;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(backend_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        return;
    }
    int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    svc.tap_headers(bound_port(server), std::move(headers));
    if (send_all(server, head.data(), head.size())) pump(client, server);
    ::close(server);
    ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Service svc(parse_args(argc, argv));
    const Options& opt = svc.options();

    httplib::Server http;
    http.new_task_queue = [] { return new httplib::ThreadPool(128); };
    http.set_payload_max_length(std::numeric_limits<std::size_t>::max());
    http.set_read_timeout(std::chrono::seconds(30));
    http.set_write_timeout(std::chrono::seconds(30));
    http.set_tcp_nodelay(true);
    install_routes(http, svc);

    int public_port = 0;
    std::thread http_thread;
    int tap_socket = -1;
    if (opt.tap) {
        // One request per connection, so each head the tap sees belongs to one request.
        http.set_keep_alive_max_count(1);
        const int backend = http.bind_to_any_port("127.0.0.1");
        if (backend <= 0) {
            std::cerr << "cannot bind the backend port\n";
            return 1;
        }
        http_thread = std::thread([&] { http.listen_after_bind(); });
        tap_socket = listen_on(opt.host, opt.port);
        public_port = bound_port(tap_socket);
        std::thread([&svc, tap_socket, backend] {
            for (;;) {
                int c = ::accept4(tap_socket, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                std::thread(tap_connection, std::ref(svc), c, backend).detach();
            }
        }).detach();
    } else {
        public_port = opt.port == 0 ? http.bind_to_any_port(opt.host) : (http.bind_to_port(opt.host, opt.port) ? opt.port : -1);
        if (public_port <= 0) {
            std::cerr << "cannot bind port " << opt.port << "\n";
            return 1;
        }
        http_thread = std::thread([&] { http.listen_after_bind(); });
    }

    std::unique_ptr<httplib::SSLServer> https;
    std::thread https_thread;
    int https_port = 0;
    if (opt.https_port) {
        https = std::make_unique<httplib::SSLServer>(opt.cert.c_str(), opt.key.c_str());
        if (!https->is_valid()) {
            std::cerr << "cannot load the certificate or key\n";
            return 1;
        }
        install_routes(*https, svc);
        https_port = *opt.https_port == 0 ? https->bind_to_any_port(opt.host)
                                          : (https->bind_to_port(opt.host, *opt.https_port) ? *opt.https_port : -1);
        if (https_port <= 0) {
            std::cerr << "cannot bind the HTTPS port\n";
            return 1;
        }
        https_thread = std::thread([&] { https->listen_after_bind(); });
    }

    json ports;
    ports["http"] = public_port;
    if (https) ports["https"] = https_port;
    if (opt.port_file) {
        const fs::path tmp = opt.port_file->string() + ".tmp";
        std::ofstream(tmp) << ports.dump() << '\n';
        fs::rename(tmp, *opt.port_file);
    }
    std::cout << ports.dump() << std::endl;
    http_thread.join();
    if (https_thread.joinable()) https_thread.join();
    return 0;
}
