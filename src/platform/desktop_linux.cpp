/*
 * Opens files and folders with the user's default program, shows them in the file manager, and
 * recognises files that would be run rather than displayed. The first two jobs are handed out
 * through linux_desktop_ops. Neither of them calls refuse_program, so a caller that wants programs
 * turned away has to ask it beforehand. GLib's errors are turned into Status texts, and the calls
 * to the bus and the disk block the calling thread.
 */
#include "platform/desktop_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gio/gio.h>

#include "data_dir/resolve.hpp"
#include "util/glib_ptr.hpp"

namespace tez {
namespace fs = std::filesystem;

namespace {

// A file manager that is being started by bus activation may take a while.
constexpr int kFileManagerTimeoutMs = 10'000;

// Content types whose default program runs the file instead of showing it:
// programs, scripts and the packages a software installer would install.
constexpr std::array<const char*, 20> kProgramTypes = {
    "application/x-executable",   "application/x-pie-executable",
    "application/x-sharedlib",    "application/x-desktop",
    "application/x-shellscript",  "application/x-ms-dos-executable",
    "application/x-msdownload",   "application/vnd.microsoft.portable-executable",
    "application/x-msi",          "application/x-ms-shortcut",
    "application/x-java-archive", "application/x-java-jnlp-file",
    "application/vnd.appimage",   "application/vnd.flatpak.ref",
    "application/vnd.flatpak",    "application/vnd.flatpak.repo",
    "application/vnd.debian.binary-package", "application/x-rpm",
    "application/vnd.snap",       "application/x-php",
};

// Names refused whatever type the desktop's database gives them (or lacks):
// launchers, installer packages and scripts of other systems' shells.
constexpr std::array<std::string_view, 10> kProgramSuffixes = {
    ".desktop", ".deb", ".rpm", ".flatpakref", ".flatpak", ".flatpakrepo", ".snap", ".php", ".bat", ".cmd",
};

// Gives the table entry that `type` equals or is derived from, or null when there is none.
// Subtypes count, so a type the desktop declares as a kind of shell script is found without being
// listed.
const char* program_type(const char* type) {
    if (!type) return nullptr;
    for (const char* t : kProgramTypes)
        if (g_content_type_is_a(type, t)) return t;
    return nullptr;
}

// Folds ASCII letters only, whatever the locale, so "A.BAT" ends with ".bat". The length test
// keeps the pointer from landing before the start of a shorter name.
bool ends_with_ci(const std::string& s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return g_ascii_strncasecmp(s.c_str() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

// GLib escapes what a URI cannot hold, so a space becomes "%20". It accepts absolute paths only; a
// relative one comes back as an error.
Result<std::string> file_uri(const fs::path& path) {
    GErr e;
    GError* raw = nullptr;
    GChars uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
    // From here `e` owns the error, if there is one, and frees it on each way out.
    e.reset(raw);
    if (!uri) return err(std::string(e ? e->message : "invalid path"));
    return std::string(uri.get());
}

}  // namespace

Status open_with_default_program(const fs::path& path) {
    struct stat st{};
    // Asked first so that a missing file is reported in the system's own words and not as a launch
    // failure.
    if (::stat(path.c_str(), &st) != 0) return err(os_error_text(errno));
    auto uri = file_uri(path);
    if (!uri) return err(uri.error());
    GError* raw = nullptr;
    // Success means the program was launched, not that it managed to show the file.
    if (!g_app_info_launch_default_for_uri(uri->c_str(), nullptr, &raw)) {
        GErr e(raw);
        return err(std::string(e ? e->message : "no default program"));
    }
    return {};
}

// Asks the file manager over the session bus to show the item, and opens the containing folder
// when that fails.
Status reveal_in_file_manager(const fs::path& path) {
    auto real = canonical_path(path);
    if (!real) return err(real.error());
    auto uri = file_uri(*real);
    if (!uri) return err(uri.error());

    std::string why;
    // Shared by both bus calls. GLib wants it null on entry, which holds because the second call
    // is made only when the first succeeded.
    GError* raw = nullptr;
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (bus) {
        // The "^as" format reads up to the closing null pointer.
        const gchar* uris[] = {uri->c_str(), nullptr};
        // The call takes over the floating argument tuple, while the reply is ours to release. Its
        // content is not read: that one came at all is the success.
        GVariant* reply = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs,
            nullptr, &raw);
        if (reply) {
            g_variant_unref(reply);
            return {};
        }
    }
    GErr e(raw);
    // Kept for the final message, which names both failures; if the folder opens, it is dropped.
    why = e ? e->message : "no session bus";

    // No file manager answered: the containing folder is the next best thing.
    const fs::path folder = real->has_parent_path() ? real->parent_path() : *real;
    if (auto st = open_with_default_program(folder); !st)
        return err(fmt::format("no file manager answered ({}); opening {} failed: {}", why, path_text(folder),
                               st.error()));
    return {};
}

// Success means that no test recognised a program. The tests run from cheap to costly: mode bits,
// name, the desktop's type lookup, then the file's bytes.
Status refuse_program(const fs::path& path) {
    struct stat st{};
    // Folders must leave here, because their execute bits mean permission to enter and would fail
    // the next test.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // One bit for any class of user is enough: mode 0744 is refused, 0644 passes.
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))
        return err("the file is marked executable and would be run, not opened");
    const std::string name = path.filename().native();
    // Tested ahead of the table, which lists this suffix too, to give launchers a clearer message.
    if (ends_with_ci(name, ".desktop")) return err("the file is a desktop launcher and would be run, not opened");
    for (auto suffix : kProgramSuffixes)
        if (ends_with_ci(name, suffix))
            return err(fmt::format("the file is of a program type ({}) and would be run, not opened", suffix));

    // The type GIO's default-program lookup goes by (name first, content when unsure) ...
    GRef<GFile> file(g_file_new_for_path(path.c_str()));
    GRef<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                           G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    // A failed query yields no type and leaves the decision to the content test.
    if (info) {
        const char* type = g_file_info_get_content_type(info.get());
        if (program_type(type))
            return err(fmt::format("the file is of a program type ({}) and would be run, not opened", type));
    }
    // ... and what the bytes say, so a program under a document's name is refused too.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::array<unsigned char, 4096> head{};
        ssize_t n;
        // A read interrupted by a signal is tried again. An empty file gives 0 and has no content
        // to judge.
        do n = ::read(fd, head.data(), head.size());
        while (n < 0 && errno == EINTR);
        ::close(fd);
        if (n > 0) {
            gboolean uncertain = FALSE;
            // No name is passed, so the guess rests on the bytes alone. Uncertain guesses are
            // ignored, so a document is not refused on a weak resemblance.
            GChars sniffed(g_content_type_guess(nullptr, head.data(), static_cast<gsize>(n), &uncertain));
            if (!uncertain && program_type(sniffed.get()))
                return err(fmt::format("the file's content is of a program type ({}) and would be run, not opened",
                                       sniffed.get()));
        }
    }
    return {};
}

DesktopOps linux_desktop_ops() {
    DesktopOps ops;
    ops.open_path = open_with_default_program;
    ops.reveal_path = reveal_in_file_manager;
    return ops;
}

}  // namespace tez
