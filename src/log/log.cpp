#include "log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/files.hpp"

namespace tez::log {
namespace fs = std::filesystem;

std::optional<Level> from_log_level(long long n) {
    if (n < 1 || n > 5) return std::nullopt;
    return static_cast<Level>(6 - n);
}

const char* level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

std::string format_timestamp(const std::tm& t) {
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                       t.tm_min, t.tm_sec);
}

std::tm now_local_or_utc() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    if (localtime_r(&now, &t) == nullptr) gmtime_r(&now, &t);
    return t;
}

std::string format_line(const std::tm& t, Level l, std::string_view target, std::string_view message) {
    return fmt::format("{}[{}][{}] {}", format_timestamp(t), level_name(l), target, message);
}

RotatingFile::~RotatingFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status RotatingFile::open(const fs::path& path, std::uint64_t max_bytes) {
    path_ = path;
    max_ = max_bytes;
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return err(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
    struct stat st{};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size_ >= max_) return reopen_empty();
    return {};
}

Status RotatingFile::reopen_empty() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_ = 0;
    if (fd_ < 0) return err(fmt::format("open {}: {}", path_.string(), std::strerror(errno)));
    return {};
}

void RotatingFile::write(std::string_view bytes) {
    if (size_ > 0 && size_ + bytes.size() > max_) {
        if (!reopen_empty()) return;
    }
    if (fd_ < 0) return;
    if (write_all(fd_, bytes) != 0) return;
    size_ += bytes.size();
}

namespace {
struct Logger {
    std::mutex page_mu;
    PageSink page;
    std::mutex out_mu;
    std::mutex file_mu;
    std::unique_ptr<RotatingFile> file;
    std::optional<fs::path> file_path;
};

Logger& logger() {
    static Logger* l = new Logger();  // lives to the end of the process, used from any thread
    return *l;
}
}  // namespace

Status init_file(const fs::path& dir, std::uint64_t max_bytes) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(fmt::format("create log dir {}: {}", dir.string(), ec.message()));
    auto f = std::make_unique<RotatingFile>();
    const fs::path path = dir / "helper.log";
    if (auto st = f->open(path, max_bytes); !st) return st;
    auto& l = logger();
    std::lock_guard lock(l.file_mu);
    l.file = std::move(f);
    l.file_path = path;
    return {};
}

void set_page_sink(PageSink sink) {
    auto& l = logger();
    std::lock_guard lock(l.page_mu);
    l.page = std::move(sink);
}

std::optional<fs::path> file_path() {
    auto& l = logger();
    std::lock_guard lock(l.file_mu);
    return l.file_path;
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    auto& l = logger();
    const std::string line = format_line(now_local_or_utc(), level, target, message);
    {
        PageSink sink;
        {
            std::lock_guard lock(l.page_mu);
            sink = l.page;
        }
        if (sink) sink(line, to_log_level(level));
    }
    std::string with_nl = line;
    with_nl.push_back('\n');
    {
        std::lock_guard lock(l.out_mu);
        std::fwrite(with_nl.data(), 1, with_nl.size(), stdout);
        std::fflush(stdout);
    }
    {
        std::lock_guard lock(l.file_mu);
        if (l.file) l.file->write(with_nl);
    }
}

}  // namespace tez::log
