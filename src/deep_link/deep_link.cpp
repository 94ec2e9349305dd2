/*
 * Finds the deep link in a launch's arguments, holds links until a page takes them, and registers
 * the program as a scheme's handler. The desktop entry written by register_scheme starts the
 * program with the link as its one argument, which is the form link_from_args accepts. LinkState
 * guards its list with a mutex; the other functions share no state.
 */
#include "deep_link/deep_link.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fmt/format.h>

#include <utility>

#include "net/url.hpp"
#include "platform/paths.hpp"
#include "store/kv_store.hpp"

namespace tez::deep_link {

namespace fs = std::filesystem;

namespace {

bool is_link(const std::string& arg, const std::vector<std::string>& schemes) {
    auto url = net::parse_url(arg);
    if (!url) return false;
    // The comparison is exact, so `schemes` must be spelled as net::parse_url returns them.
    for (const auto& s : schemes)
        if (url->scheme == s) return true;
    return false;
}

// A desktop entry's Exec argument, quoted by the entry format's rules.
std::string exec_quote(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        // This is the quoting layer of Exec alone: a$b becomes "a\$b". g_key_file_set_string then
        // escapes the backslash once more for the file.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::optional<std::string> link_from_args(const std::vector<std::string>& argv, const std::vector<std::string>& schemes) {
    if (argv.size() != 2 || !is_link(argv[1], schemes)) return std::nullopt;
    return argv[1];
}

std::vector<std::string> args_without_link(const std::vector<std::string>& argv, const std::vector<std::string>& schemes) {
    // A match implies two arguments, so argv[0] exists here.
    if (link_from_args(argv, schemes)) return {argv[0]};
    return argv;
}

void LinkState::set_start(std::string url) {
    std::lock_guard lock(mutex_);
    // Goes to the front, so it stays the first link even if others were held earlier.
    links_.insert(links_.begin(), std::move(url));
}

bool LinkState::hold(std::string url) {
    std::lock_guard lock(mutex_);
    // When full, the newcomer is dropped and the waiting links stay: with 32 held, the 33rd
    // returns false.
    if (links_.size() >= kMaxLinks) return false;
    links_.push_back(std::move(url));
    return true;
}

std::optional<std::vector<std::string>> LinkState::current(bool take) {
    std::lock_guard lock(mutex_);
    if (links_.empty()) return std::nullopt;
    if (!take) return links_;
    // Reading and emptying happen under one lock, so a link held by another thread at that moment
    // is not lost.
    return std::exchange(links_, {});
}

Status register_scheme(const std::string& scheme, const fs::path& exe, const std::string& desktop_id,
                       const std::string& product_name) {
    auto data = paths::resolve(paths::Dir::Data);
    if (!data) return err(fmt::format("register {}: {}", scheme, data.error()));
    const fs::path file = *data / "applications" / (desktop_id + ".desktop");
    const std::string mime = "x-scheme-handler/" + scheme;

    GKeyFile* kf = g_key_file_new();
    const char* g = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(kf, g, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(kf, g, G_KEY_FILE_DESKTOP_KEY_NAME, product_name.c_str());
    // %u stands outside the quotes so that the launcher replaces it with the URL as a separate
    // argument.
    g_key_file_set_string(kf, g, G_KEY_FILE_DESKTOP_KEY_EXEC, (exec_quote(exe.string()) + " %u").c_str());
    g_key_file_set_string(kf, g, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, (mime + ";").c_str());
    g_key_file_set_boolean(kf, g, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY, TRUE);
    g_key_file_set_boolean(kf, g, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    gsize len = 0;
    gchar* text = g_key_file_to_data(kf, &len, nullptr);
    g_key_file_free(kf);
    auto written = write_file_atomic(file, std::string_view(text, len));
    g_free(text);
    if (!written) return err(fmt::format("register {}: {}", scheme, written.error().text()));

    // Loads the entry just written, so the write must come first.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (!info) return err(fmt::format("register {}: cannot read {}", scheme, file.string()));
    GError* error = nullptr;
    const gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), mime.c_str(), &error);
    g_object_unref(info);
    if (!ok) {
        // The message is copied before g_clear_error frees it.
        std::string msg = fmt::format("register {}: {}", scheme, error ? error->message : "cannot set default");
        g_clear_error(&error);
        return err(msg);
    }
    return {};
}

}  // namespace tez::deep_link
