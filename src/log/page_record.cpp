#include "log/page_record.hpp"

#include "log/log.hpp"
#include "util/text.hpp"

namespace tez::log {

std::string page_target(const nlohmann::ordered_json& location) {
    // An empty location counts as none rather than leaving a bare "webview:".
    if (location.is_string() && !location.get_ref<const std::string&>().empty())
        return "webview:" + location.get<std::string>();
    return "webview";
}

Status write_page_record(const nlohmann::ordered_json& args) {
    if (!args.is_object()) return err(std::string("invalid args for command log: expected an object"));
    auto lv = args.find("level");
    if (lv == args.end() || !lv->is_number_integer())
        return err(invalid_args_text("log", "level", "expected a number 1 to 5"));
    auto level = from_log_level(lv->get<long long>());
    if (!level) return err(invalid_args_text("log", "level", lv->dump() + " is not a log level"));
    auto msg = args.find("message");
    if (msg == args.end() || !msg->is_string())
        return err(invalid_args_text("log", "message", "expected a string"));
    const auto loc = args.find("location");
    write(*level, page_target(loc == args.end() ? nlohmann::ordered_json() : *loc), msg->get_ref<const std::string&>());
    return {};
}

}  // namespace tez::log
