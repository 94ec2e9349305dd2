#pragma once
// The process-wide logging facade. Every record that passes the level filter is
// formatted once and goes to three outputs in order: the page sink, standard
// output, and the size-limited log file.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/result.hpp"

namespace tez::log {

// Severity rank: ERROR is the most severe.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The number page and host exchange: 1 trace .. 5 error.
[[nodiscard]] constexpr int to_log_level(Level l) { return 6 - static_cast<int>(l); }
[[nodiscard]] std::optional<Level> from_log_level(long long n);
[[nodiscard]] const char* level_name(Level l);

inline constexpr std::uint64_t kMaxFileBytes = 5'000'000;
inline constexpr Level kFilter = Level::Debug;

[[nodiscard]] constexpr bool enabled(Level l) { return static_cast<int>(l) <= static_cast<int>(kFilter); }

// "[YYYY-MM-DD][HH:MM:SS]" from broken-down time.
[[nodiscard]] std::string format_timestamp(const std::tm& t);
// Local time, or UTC when the local offset cannot be determined.
[[nodiscard]] std::tm now_local_or_utc();
[[nodiscard]] std::string format_line(const std::tm& t, Level l, std::string_view target, std::string_view message);

// Receives each formatted line and its LogLevel number. Must not block.
using PageSink = std::function<void(const std::string& line, int level)>;

// Opens (creating folders) `dir`/helper.log under the size rule. Fails when the
// folder or file cannot be made; logging then goes to standard output only.
Status init_file(const std::filesystem::path& dir, std::uint64_t max_bytes = kMaxFileBytes);
void set_page_sink(PageSink sink);
[[nodiscard]] std::optional<std::filesystem::path> file_path();

// Never fails and never blocks on the page.
void write(Level l, std::string_view target, std::string_view message);

template <class... A>
void log(Level l, std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (!enabled(l)) return;
    write(l, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) { log(Level::Error, target, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) { log(Level::Warn, target, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) { log(Level::Info, target, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) { log(Level::Debug, target, f, std::forward<A>(a)...); }

// The rotating file on its own, so the size rule can be tested without the facade.
class RotatingFile {
public:
    RotatingFile() = default;
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;
    ~RotatingFile();

    Status open(const std::filesystem::path& path, std::uint64_t max_bytes);
    // Writes `bytes` whole, starting the file anew first when a non-empty file
    // would grow past the maximum.
    void write(std::string_view bytes);
    [[nodiscard]] std::uint64_t size() const { return size_; }

private:
    Status reopen_empty();
    std::filesystem::path path_;
    std::uint64_t max_ = kMaxFileBytes;
    std::uint64_t size_ = 0;
    int fd_ = -1;
};

}  // namespace tez::log
