#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/paths.hpp"

namespace tez::paths {
namespace fs = std::filesystem;

namespace {

Result<fs::path> home() {
    const char* h = std::getenv("HOME");
    if (h == nullptr || *h == '\0' || h[0] != '/') return err("unknown path");
    return fs::path(h);
}

// An XDG base folder: the variable when it holds an absolute path, else HOME/fallback.
Result<fs::path> xdg(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    if (v != nullptr && v[0] == '/') return fs::path(v);
    auto h = home();
    if (!h) return h;
    return *h / fallback;
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs; a line that names none (or the home
// folder itself, which xdg-user-dirs writes for "disabled") falls back to ~/Documents.
Result<fs::path> documents() {
    auto h = home();
    if (!h) return h;
    auto cfg = xdg("XDG_CONFIG_HOME", ".config");
    if (cfg) {
        std::ifstream in(*cfg / "user-dirs.dirs");
        std::string line;
        while (std::getline(in, line)) {
            const std::string key = "XDG_DOCUMENTS_DIR=";
            auto pos = line.find_first_not_of(" \t");
            if (pos == std::string::npos || line.compare(pos, key.size(), key) != 0) continue;
            std::string v = line.substr(pos + key.size());
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (v.rfind("$HOME", 0) == 0) v = h->string() + v.substr(5);
            if (v.empty() || v[0] != '/') break;
            fs::path p(v);
            if (p.lexically_normal() == h->lexically_normal() || p.lexically_normal() == (*h / "").lexically_normal())
                break;
            return p;
        }
    }
    return *h / "Documents";
}

// `rest` below a resolved folder; a folder that did not resolve stays the error.
Result<fs::path> below(Result<fs::path> dir, const fs::path& rest) {
    if (!dir) return dir;
    return *dir / rest;
}

}  // namespace

Result<fs::path> resolve(Dir dir) {
    switch (dir) {
        case Dir::Home: return home();
        case Dir::Document: return documents();
        case Dir::Data: return xdg("XDG_DATA_HOME", ".local/share");
        case Dir::Config: return xdg("XDG_CONFIG_HOME", ".config");
        case Dir::Cache: return xdg("XDG_CACHE_HOME", ".cache");
        case Dir::AppData:
        case Dir::AppLocalData: return below(xdg("XDG_DATA_HOME", ".local/share"), kIdentifier);
        case Dir::AppConfig: return below(xdg("XDG_CONFIG_HOME", ".config"), kIdentifier);
        case Dir::AppCache: return below(xdg("XDG_CACHE_HOME", ".cache"), kIdentifier);
        case Dir::AppLog: return below(xdg("XDG_DATA_HOME", ".local/share"), fs::path(kIdentifier) / "logs");
    }
    return err("unknown path");
}

Result<fs::path> own_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err(ec.message());
    return p;
}

}  // namespace tez::paths
