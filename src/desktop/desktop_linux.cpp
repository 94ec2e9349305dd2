#include "desktop/desktop_linux.hpp"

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
#include "platform/launch_env.hpp"
#include "util/files.hpp"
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

const char* program_type(const char* type) {
    if (!type) return nullptr;
    for (const char* t : kProgramTypes)
        if (g_content_type_is_a(type, t)) return t;
    return nullptr;
}

bool ends_with_ci(const std::string& s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return g_ascii_strncasecmp(s.c_str() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

Result<std::string> file_uri(const fs::path& path) {
    GErr e;
    GError* raw = nullptr;
    GChars uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
    e.reset(raw);
    if (!uri) return err(std::string(e ? e->message : "invalid path"));
    return std::string(uri.get());
}

// What one open of a file was judged to be: the content type its program is
// chosen by, and where the file really is.
struct Judged {
    std::string type;
    fs::path real;
};

// Opens `path` once and judges that file: a folder, or a regular file that
// opening would show, not run. The open's own failure is `open_error` (and no
// refusal); anything else refused carries the reason.
Result<Judged> judge(const fs::path& path, int& open_error) {
    open_error = 0;
    Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f.valid()) {
        open_error = errno;
        return err(os_error_text(open_error));
    }
    struct stat st{};
    if (::fstat(f.get(), &st) != 0) return err(os_error_text(errno));
    auto real = fd_real_path(f.get());
    if (!real) return err(real.error());
    if (S_ISDIR(st.st_mode)) return Judged{"inode/directory", std::move(*real)};
    if (!S_ISREG(st.st_mode)) return err(std::string("the file is neither a document nor a folder"));
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))
        return err(std::string("the file is marked executable and would be run, not opened"));
    const std::string name = real->filename().native();
    if (ends_with_ci(name, ".desktop"))
        return err(std::string("the file is a desktop launcher and would be run, not opened"));
    for (auto suffix : kProgramSuffixes)
        if (ends_with_ci(name, suffix))
            return err(fmt::format("the file is of a program type ({}) and would be run, not opened", suffix));

    std::array<unsigned char, 4096> head{};
    ssize_t n;
    do n = ::pread(f.get(), head.data(), head.size(), 0);
    while (n < 0 && errno == EINTR);
    const gsize len = n > 0 ? static_cast<gsize>(n) : 0;
    // The type GIO's default-program lookup goes by (name first, content when
    // unsure, the more specific of the two) ...
    GChars type(g_content_type_guess(name.c_str(), head.data(), len, nullptr));
    if (program_type(type.get()))
        return err(fmt::format("the file is of a program type ({}) and would be run, not opened", type.get()));
    // ... and what the bytes say, so a program under a document's name is refused too.
    if (len > 0) {
        gboolean uncertain = FALSE;
        GChars sniffed(g_content_type_guess(nullptr, head.data(), len, &uncertain));
        if (!uncertain && program_type(sniffed.get()))
            return err(fmt::format("the file's content is of a program type ({}) and would be run, not opened",
                                   sniffed.get()));
    }
    return Judged{type ? type.get() : "application/octet-stream", std::move(*real)};
}

}  // namespace

Status open_with_default_program(const fs::path& path) {
    int open_error = 0;
    auto judged = judge(path, open_error);
    if (!judged) return err(std::move(judged.error()));
    // The program is chosen for the type judged, not looked up again from
    // whatever stands at the path by now: a file swapped in after the
    // judgement reaches a document's program, never a program's runner.
    GRef<GAppInfo> program(g_app_info_get_default_for_type(judged->type.c_str(), FALSE));
    if (!program && judged->type == "inode/directory")
        return err(std::string("no program is set to open folders; install a file manager, or choose one as the "
                               "default program for folders (inode/directory) in the desktop's settings"));
    if (!program) return err(fmt::format("no default program for {}", judged->type));
    GRef<GFile> file(g_file_new_for_path(judged->real.c_str()));
    GList files{file.get(), nullptr, nullptr};
    GError* raw = nullptr;
    if (!g_app_info_launch(program.get(), &files, launch_env::context().get(), &raw)) {
        GErr e(raw);
        return err(std::string(e ? e->message : "the program did not start"));
    }
    return {};
}

Status reveal_in_file_manager(const fs::path& path) {
    auto real = canonical_path(path);
    if (!real) return err(real.error());
    auto uri = file_uri(*real);
    if (!uri) return err(uri.error());

    std::string why;
    GError* raw = nullptr;
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (bus) {
        const gchar* uris[] = {uri->c_str(), nullptr};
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
    why = e ? e->message : "no session bus";

    // No file manager answered: the containing folder is the next best thing.
    const fs::path folder = real->has_parent_path() ? real->parent_path() : *real;
    if (auto st = open_with_default_program(folder); !st)
        return err(fmt::format("no file manager answered ({}); opening {} failed: {}", why, path_text(folder),
                               st.error()));
    return {};
}

Status refuse_program(const fs::path& path) {
    int open_error = 0;
    auto judged = judge(path, open_error);
    // A path that cannot be opened is not judged here: opening it fails with its own error.
    if (!judged && open_error == 0) return err(std::move(judged.error()));
    return {};
}

DesktopOps linux_desktop_ops() {
    DesktopOps ops;
    ops.open_path = open_with_default_program;
    ops.reveal_path = reveal_in_file_manager;
    return ops;
}

}  // namespace tez
