#include "updater/updater.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "updater/minisign.hpp"
#include "util/files.hpp"

namespace tez::updater {
namespace {

constexpr const char* kTarget = "helper::updater";

// The version a trusted comment vouches for: the comment reads "tez-helper",
// the version, then anything (the platform, by convention), separated by
// blanks. Signed with the package, it ties those bytes to that version.
std::optional<std::string_view> signed_version(std::string_view comment) {
    auto word = [&]() -> std::string_view {
        while (!comment.empty() && (comment.front() == ' ' || comment.front() == '\t')) comment.remove_prefix(1);
        std::size_t n = 0;
        while (n < comment.size() && comment[n] != ' ' && comment[n] != '\t') ++n;
        const std::string_view w = comment.substr(0, n);
        comment.remove_prefix(n);
        return w;
    };
    if (word() != kSignedProduct) return std::nullopt;
    const std::string_view version = word();
    if (version.empty()) return std::nullopt;
    return version;
}

// A signed package is installed only as the version its signature names, and
// only when that version is newer than the running one, so an older package
// that was genuinely signed cannot come back under a newer manifest version.
Status check_signed_version(const Update& update, const Signature& sig) {
    const auto named = signed_version(sig.trusted_comment);
    if (!named)
        return err(fmt::format("update {}: the signature's trusted comment names no version (expected \"{} {} …\")",
                               update.version, kSignedProduct, update.version));
    if (*named != update.version)
        return err(fmt::format("update {}: the signature is for version {}", update.version, *named));
    auto offered = parse_semver(update.version);
    auto running = parse_semver(update.current_version);
    if (!offered || !running || compare(*offered, *running) <= 0)
        return err(fmt::format("update {}: not newer than the running version {}", update.version,
                               update.current_version));
    return {};
}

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
    if (auto ok = check_signed_version(update, *sig); !ok) {
        log::warn(kTarget, "Refused update {}: {}", update.version, ok.error());
        return ok;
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
    if (::stat(target.c_str(), &st) != 0) return err(fmt::format("stat {}: {}", target.string(), os_error_text(errno)));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = write_file_atomic(target, text); !written) return err(written.error().text());
    return {};
}

Result<std::filesystem::path> running_executable() {
    auto exe = paths::own_executable();
    if (!exe) return err("read /proc/self/exe: " + exe.error());
    const std::filesystem::path& p = *exe;
    if (p.string().ends_with(" (deleted)")) return err(fmt::format("the program's file {} was removed", p.string()));
    return p;
}

}  // namespace tez::updater
