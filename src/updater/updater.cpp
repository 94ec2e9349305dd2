#include "updater/updater.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log/log.hpp"
#include "updater/minisign.hpp"

namespace tez::updater {
namespace {

constexpr const char* kTarget = "helper::updater";

std::string errno_text(int e) { return std::strerror(e); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    int reset() {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace

Result<std::optional<Update>> check_for_update(const std::string& endpoint, const std::string& current_version,
                                               const Fetcher& fetch) {
    auto current = parse_semver(current_version);
    if (!current) return err("running version: " + current.error());
    auto resp = fetch(endpoint, kMaxManifestBytes, {});
    if (!resp) return err(fmt::format("update manifest {}: {}", endpoint, resp.error()));
    if (resp->status == 204) return std::optional<Update>{};
    if (resp->status < 200 || resp->status > 299) return err(fmt::format("update manifest {}: HTTP {}", endpoint, resp->status));

    std::string_view text(reinterpret_cast<const char*>(resp->body.data()), resp->body.size());
    auto m = parse_manifest(text);
    if (!m) return err(m.error());
    if (compare(m->semver, *current) <= 0) return std::optional<Update>{};

    auto pkg = m->platforms.find(std::string(platform_key()));
    if (pkg == m->platforms.end())
        return err(fmt::format("update manifest: version {} has no package for {}", m->version, platform_key()));
    Update u{current_version, m->version, m->pub_date, m->notes, std::move(m->raw), pkg->second};
    return std::optional<Update>(std::move(u));
}

Status download_and_install(const Update& update, const std::string& pubkey_b64, const Fetcher& fetch,
                            const std::filesystem::path& target, const ProgressSink& progress) {
    auto key = parse_public_key_base64(pubkey_b64);
    if (!key) return err("updater " + key.error());
    auto sig = parse_signature_base64(update.package.signature);
    if (!sig) return err("update " + update.version + " " + sig.error());

    FetchProgress fp;
    fp.on_start = [&](std::optional<std::uint64_t> len) {
        if (progress)
            progress({{"event", "Started"}, {"data", {{"contentLength", len ? nlohmann::ordered_json(*len) : nlohmann::ordered_json()}}}});
    };
    fp.on_chunk = [&](std::size_t n) {
        if (progress) progress({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    };
    auto resp = fetch(update.package.url, kMaxPackageBytes, fp);
    if (!resp) return err(fmt::format("download {}: {}", update.package.url, resp.error()));
    if (resp->status != 200) return err(fmt::format("download {}: HTTP {}", update.package.url, resp->status));
    if (progress) progress({{"event", "Finished"}});

    if (auto ok = verify(*key, *sig, resp->body); !ok) {
        log::warn(kTarget, "Refused update {}: {}", update.version, ok.error());
        return err(fmt::format("update {}: {}", update.version, ok.error()));
    }
    if (auto ok = check_executable(resp->body); !ok) return err(fmt::format("update {}: {}", update.version, ok.error()));
    if (auto ok = replace_file_atomically(target, resp->body); !ok) return ok;
    log::info(kTarget, "Installed update {} ({} bytes, trusted comment: {})", update.version, resp->body.size(),
              sig->trusted_comment);
    return {};
}

Status check_executable(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        return err("package is not an ELF executable");
    Elf64_Ehdr h;
    std::memcpy(&h, bytes.data(), sizeof h);
#if defined(__x86_64__)
    constexpr auto kMachine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr auto kMachine = EM_AARCH64;
#endif
    if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_machine != kMachine ||
        (h.e_type != ET_EXEC && h.e_type != ET_DYN))
        return err("package is an executable for another platform");
    return {};
}

Status replace_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return err(fmt::format("stat {}: {}", target.string(), errno_text(errno)));
    const auto dir = target.parent_path();
    std::string tmpl = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
    Fd fd(::mkstemp(tmpl.data()));
    if (fd.get() < 0) return err(fmt::format("create {}: {}", tmpl, errno_text(errno)));
    const std::filesystem::path tmp = tmpl;
    auto fail = [&](std::string what) {
        int e = errno;
        fd.reset();
        ::unlink(tmp.c_str());
        return err(fmt::format("{} {}: {}", what, tmp.string(), errno_text(e)));
    };
    for (std::size_t off = 0; off < bytes.size();) {
        ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write");
        off += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail("chmod");
    if (::fsync(fd.get()) != 0) return fail("fsync");
    if (fd.reset() != 0) return fail("close");
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(fmt::format("rename {} to {}: {}", tmp.string(), target.string(), errno_text(e)));
    }
    // The rename is durable only once the folder itself is synced.
    Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) ::fsync(d.get());
    return {};
}

Result<std::filesystem::path> running_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err("read /proc/self/exe: " + ec.message());
    if (p.string().ends_with(" (deleted)")) return err(fmt::format("the program's file {} was removed", p.string()));
    return p;
}

}  // namespace tez::updater
