#pragma once
// Collects every formatted log line for the scope, through the page sink.
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace tez::test {

struct LogLine {
    std::string text;  // the message after "[date][time][LEVEL][target] "
    std::string target;
    int level;         // 1 trace .. 5 error
    std::string whole;
};

class LogCapture {
public:
    LogCapture() {
        tez::log::set_page_sink([this](const std::string& line, int level) {
            std::lock_guard lock(mu_);
            lines_.push_back(parse(line, level));
        });
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { tez::log::set_page_sink(nullptr); }

    std::vector<LogLine> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Lines under `target`, message only.
    std::vector<std::string> messages(const std::string& target) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.target == target) out.push_back(l.text);
        return out;
    }

private:
    // "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message"
    static LogLine parse(const std::string& line, int level) {
        LogLine l{line, "", level, line};
        std::size_t pos = 0;
        for (int field = 0; field < 4; ++field) {
            const auto open = line.find('[', pos);
            const auto close = line.find(']', open);
            if (open != pos || close == std::string::npos) return l;
            if (field == 3) l.target = line.substr(open + 1, close - open - 1);
            pos = close + 1;
        }
        if (pos < line.size() && line[pos] == ' ') ++pos;
        l.text = line.substr(pos);
        return l;
    }
    mutable std::mutex mu_;
    std::vector<LogLine> lines_;
};

}  // namespace tez::test
