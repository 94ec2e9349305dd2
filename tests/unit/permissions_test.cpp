#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "permissions/permission_set.hpp"
#include "permissions/scope.hpp"
#include "test_dirs.hpp"

namespace fs = std::filesystem;
using namespace tez::permissions;
using tez::test::ScopedEnv;
using tez::test::TempDir;

namespace {

// A home whose Documents and application folders are all under one temporary folder.
struct Home {
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
    ScopedEnv cfg{"XDG_CONFIG_HOME", (dir.path() / "cfg").string()};
    ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
    fs::path docs = dir.path() / "Documents";
    fs::path app_data = dir.path() / "data" / "com.korvash.tez-helper";
    fs::path app_log = app_data / "logs";
    Home() {
        fs::create_directories(docs);
        fs::create_directories(app_log);
        clear_allowed_directories();
    }
    ~Home() { clear_allowed_directories(); }
};

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

std::string plugin_name(const std::string& full) { return std::string(plugin_of(full)); }

Scopes scopes_of(const std::string& cmd) {
    auto r = check_command(main_permission_set(), cmd, "main");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Scopes{};
}

}  // namespace

// ---- the compiled-in set ----

TEST(PermissionSet, GrantsTheListedCommandsPerPlugin) {
    const auto& set = main_permission_set();
    EXPECT_EQ(set.allowed.size(), 148u);
    std::map<std::string, int> per_plugin;
    for (const auto& [name, grants] : set.allowed) {
        ++per_plugin[plugin_name(name)];
        for (const auto& g : grants) {
            EXPECT_EQ(g.context, Context::Local) << name;
            EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << name;
            EXPECT_TRUE(g.webviews.empty()) << name;
        }
    }
    const std::map<std::string, int> want{
        {"app", 7},     {"deep-link", 2}, {"dialog", 3},     {"event", 4},      {"fs", 13},
        {"http", 5},    {"image", 5},     {"log", 1},        {"menu", 22},      {"opener", 3},
        {"path", 8},    {"process", 2},   {"resources", 1},  {"store", 15},     {"stronghold", 9},
        {"tray", 11},   {"updater", 4},   {"webview", 4},    {"window", 29},
    };
    EXPECT_EQ(per_plugin, want);
    EXPECT_TRUE(set.denied.empty());
    EXPECT_FALSE(set.check_app_commands);
}

TEST(PermissionSet, ScopedGrantsPointAtTheirScopes) {
    const auto& set = main_permission_set();
    auto scopes_of_grants = [&](const std::string& cmd) {
        std::vector<std::optional<int>> out;
        for (const auto& g : set.allowed.at(cmd)) out.push_back(g.scope);
        return out;
    };
    using V = std::vector<std::optional<int>>;
    EXPECT_EQ(scopes_of_grants("plugin:fs|mkdir"), V{1});
    for (const char* c : {"plugin:fs|write_file", "plugin:fs|open", "plugin:fs|write"}) EXPECT_EQ(scopes_of_grants(c), V{2});
    EXPECT_EQ(scopes_of_grants("plugin:fs|read_file"), V{3});
    EXPECT_EQ(scopes_of_grants("plugin:fs|read_dir"), (V{4, std::nullopt}));
    EXPECT_EQ(scopes_of_grants("plugin:fs|remove"), V{5});
    EXPECT_EQ(scopes_of_grants("plugin:fs|exists"), (V{6, std::nullopt}));
    EXPECT_EQ(scopes_of_grants("plugin:fs|watch"), V{7});
    EXPECT_EQ(scopes_of_grants("plugin:opener|open_path"), V{8});
    EXPECT_EQ(scopes_of_grants("plugin:opener|reveal_item_in_dir"), (V{std::nullopt, 9}));
    int n = 10;
    for (const char* c : {"plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_send",
                          "plugin:http|fetch_read_body", "plugin:http|fetch_cancel_body"})
        EXPECT_EQ(scopes_of_grants(c), V{n++}) << c;
    EXPECT_EQ(scopes_of_grants("plugin:fs|stat"), V{std::nullopt});
    EXPECT_EQ(set.scopes.size(), 14u);
    EXPECT_EQ(set.scopes.at(6).allow.size(), 3u);
    EXPECT_EQ(set.global_scopes.size(), 2u);
}

TEST(PermissionSet, CheckAdmitsGrantedCommandsAndRefusesTheRest) {
    const auto& set = main_permission_set();
    // The page's bring-to-front.
    for (const char* c : {"plugin:window|unminimize", "plugin:window|show", "plugin:window|set_focus",
                          "plugin:log|log", "plugin:path|resolve_directory", "plugin:app|version",
                          "plugin:resources|close", "plugin:event|listen"})
        EXPECT_TRUE(check_command(set, c, "main").ok()) << c;

    struct Refused { const char* cmd; const char* window; Context ctx; };
    for (const auto& r : {Refused{"plugin:window|hide", "main", Context::Local},
                          Refused{"plugin:window|close", "main", Context::Local},
                          Refused{"plugin:window|set_size", "main", Context::Local},
                          Refused{"plugin:fs|copy_file", "main", Context::Local},
                          Refused{"plugin:fs|rename", "main", Context::Local},
                          Refused{"plugin:fs|read_text_file", "main", Context::Local},
                          Refused{"plugin:stronghold|remove_secret", "main", Context::Local},
                          Refused{"plugin:nope|x", "main", Context::Local},
                          Refused{"plugin:window|show", "other", Context::Local},
                          Refused{"plugin:window|show", "mainx", Context::Local},
                          Refused{"plugin:window|show", "main", Context::Remote}}) {
        auto res = check_command(set, r.cmd, r.window, r.ctx);
        ASSERT_FALSE(res.ok()) << r.cmd << " " << r.window;
        EXPECT_EQ(res.error(), std::string("Command ") + r.cmd + " not allowed by ACL");
    }
}

TEST(PermissionSet, CallScopesGatherGrantScopesAndTheGlobalScope) {
    auto paths = [](const Scopes& s) {
        std::vector<std::string> out;
        for (const auto& e : s.allow) out.push_back(e.begin().value().get<std::string>());
        return out;
    };
    using V = std::vector<std::string>;
    const V fs_global{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
    V exists{"$DOCUMENT/**", "$DOCUMENT/**/.*", "$DOCUMENT/**/.~lock.*#"};
    exists.insert(exists.end(), fs_global.begin(), fs_global.end());
    EXPECT_EQ(paths(scopes_of("plugin:fs|exists")), exists);
    EXPECT_EQ(paths(scopes_of("plugin:fs|stat")), fs_global);
    EXPECT_EQ(paths(scopes_of("plugin:http|fetch")), (V{"https://**", "http://*:**"}));
    EXPECT_EQ(paths(scopes_of("plugin:opener|reveal_item_in_dir")),
              (V{"$DOCUMENT/**", "mailto:*", "tel:*", "http://*", "https://*"}));
    EXPECT_TRUE(scopes_of("plugin:window|show").allow.empty());
}

TEST(PermissionSet, ParserRejectsBrokenFiles) {
    for (const char* text : {
             "[]",
             R"({"allow": {"window|show": [{}]}})",
             R"({"allow": {"plugin:window|show": []}})",
             R"({"allow": {"plugin:fs|mkdir": [{"scope": 3}]}})",
             R"({"scopes": {"1": {"allow": [{"file": "x"}]}}, "allow": {}})",
             R"({"allow": {"plugin:a|b": [{"context": "anywhere"}]}})",
         })
        EXPECT_FALSE(parse_permission_set(text).ok()) << text;
}

TEST(PermissionSet, WindowLabelGlobs) {
    EXPECT_TRUE(label_matches("main", "main"));
    EXPECT_FALSE(label_matches("main", "main2"));
    EXPECT_TRUE(label_matches("main*", "main2"));
    EXPECT_TRUE(label_matches("*", "anything"));
    EXPECT_TRUE(label_matches("m?in", "main"));
    EXPECT_FALSE(label_matches("", "main"));
}

// ---- path scopes ----

TEST(PathScope, PatternsAgainstPathsUnderDocuments) {
    Home h;
    const fs::path d = h.docs / "TEZ Helper" / "Staging" / "jobs" / "J-1";
    touch(d / "Editing" / "report.docx");
    touch(d / "Editing" / ".~lock.report.docx#");
    touch(d / "Editing" / "~$report.docx");
    touch(d / ".hidden" / "inside.txt");
    struct Case { std::vector<std::string> patterns; fs::path path; bool want; };
    const Case cases[] = {
        {{"$DOCUMENT/**"}, d / "Editing" / "report.docx", true},
        {{"$DOCUMENT/**"}, h.docs / "TEZ Helper", true},
        {{"$DOCUMENT/**"}, h.docs, false},  // the folder itself is not inside it
        {{"$DOCUMENT/**"}, d / "Editing" / "not-yet.docx", true},
        {{"$DOCUMENT/**"}, d / "Editing" / "~$report.docx", true},  // Word's lock file is not hidden
        {{"$DOCUMENT/**"}, d / "Editing" / ".~lock.report.docx#", false},
        {{"$DOCUMENT/**"}, d / ".hidden" / "inside.txt", false},
        {{"$DOCUMENT/**/.*"}, d / "Editing" / ".~lock.report.docx#", true},
        {{"$DOCUMENT/**/.*"}, d / ".hidden" / "inside.txt", false},
        {{"$DOCUMENT/**/.*"}, d / ".hidden", true},
        {{"$DOCUMENT/**/.~lock.*#"}, d / "Editing" / ".~lock.report.docx#", true},
        {{"$DOCUMENT/**/.~lock.*#"}, d / "Editing" / ".~lock.report.docx", false},
        {{"$DOCUMENT/**/.~lock.*#"}, h.docs / ".~lock.top.odt#", true},  // "**" may be no component
        {{"$DOCUMENT/**/.~lock.*#"}, d / "Editing" / ".bashrc", false},
        {{"$DOCUMENT/*"}, h.docs / "TEZ Helper", true},
        {{"$DOCUMENT/*"}, d, false},
        {{"$DOCUMENT/TEZ Helper/*/jobs/**"}, d / "Editing", true},
        {{"$DOCUMENT/TEZ Helper/*/jobs/**"}, h.docs / "TEZ Helper" / "jobs" / "x", false},
        {{"$DOCUMENT/**/*.docx"}, d / "Editing" / "report.docx", true},
        {{"$DOCUMENT/**/*.docx"}, d / "Editing" / "report.DOCX", false},  // case-sensitive
        {{"$DOCUMENT/**/report.doc?"}, d / "Editing" / "report.docx", true},
        {{"$APPLOG"}, h.app_log, true},
        {{"$APPLOG"}, h.app_log / "helper.log", false},
        {{"$APPLOG/**"}, h.app_log / "helper.log", true},
        {{"$APPLOG/**"}, h.app_log, false},
        {{"$APPDATA"}, h.app_data, true},
        {{"$APPDATA"}, h.app_data / "settings.json", false},
        {{"$APPLOCALDATA"}, h.app_data, true},
        {{"$APPCONFIG"}, h.dir.path() / "cfg" / "com.korvash.tez-helper", true},
        {{"$APPCACHE"}, h.dir.path() / "cache" / "com.korvash.tez-helper", true},
        {{"$DOCUMENT/**"}, h.dir.path() / "Documents2" / "x", false},  // a sibling sharing the prefix
        {{"$DOCUMENT/**"}, h.dir.path() / "elsewhere.txt", false},
        {{"$NOPE/**"}, h.docs / "x", false},
        {{"$DOCUMENTS/**"}, h.docs / "x", false},
        {{"relative/**"}, h.docs / "x", false},
    };
    for (const auto& c : cases) {
        std::vector<Json> allow;
        for (const auto& p : c.patterns) allow.push_back(Json{{"path", p}});
        EXPECT_EQ(path_in_scope(allow, {}, c.path), c.want) << c.patterns[0] << " vs " << c.path;
    }
}

TEST(PathScope, DotDotAndLinksCannotLeaveTheScope) {
    Home h;
    const std::vector<Json> allow{{{"path", "$DOCUMENT/**"}}};
    const fs::path outside = h.dir.path() / "secret";
    touch(outside / "key.txt");
    fs::create_directories(h.docs / "a");
    fs::create_symlink(outside, h.docs / "link-out");
    fs::create_symlink(outside / "not-yet.txt", h.docs / "dangling-out");
    fs::create_symlink(h.docs / "a", h.docs / "link-in");
    fs::create_symlink("../secret", h.docs / "relative-out");
    fs::create_symlink(h.docs / "loop", h.docs / "loop");

    struct Case { fs::path path; bool want; };
    const Case cases[] = {
        {h.docs / ".." / "secret" / "key.txt", false},
        {h.docs / "a" / ".." / ".." / "secret", false},
        {h.docs / "a" / ".." / "b.txt", true},
        {h.docs / "missing" / ".." / ".." / "secret" / "key.txt", false},  // ".." after a missing part
        {h.docs / "missing" / ".." / "a", true},
        {h.docs / "missing" / "deeper" / "file", true},  // judged by the existing ancestor
        {h.docs / "link-out" / "key.txt", false},
        {h.docs / "link-out", false},
        {h.docs / "link-out" / "new-file", false},
        {h.docs / "dangling-out", false},  // a write would create the file outside
        {h.docs / "relative-out" / "key.txt", false},
        {h.docs / "link-in" / "file", true},
        {h.docs / "link-in" / ".." / "a", true},  // ".." after a link follows the link's target
        {h.docs / "loop", false},
        {h.docs / "." / "a" / "." / "file", true},
    };
    for (const auto& c : cases) EXPECT_EQ(path_in_scope(allow, {}, c.path), c.want) << c.path;
}

TEST(PathScope, DocumentsFolderThatIsALinkStillMatches) {
    Home h;
    const fs::path real_docs = h.dir.path() / "real-docs";
    fs::create_directories(real_docs / "TEZ Helper");
    fs::remove(h.docs);
    fs::create_symlink(real_docs, h.docs);
    const std::vector<Json> allow{{{"path", "$DOCUMENT/**"}}};
    EXPECT_TRUE(path_in_scope(allow, {}, h.docs / "TEZ Helper" / "f.txt"));
    EXPECT_TRUE(path_in_scope(allow, {}, real_docs / "TEZ Helper" / "f.txt"));
    EXPECT_FALSE(path_in_scope(allow, {}, h.dir.path() / "f.txt"));
}

TEST(PathScope, GlobCharactersInTheHomeFolderNameAreLiteral) {
    TempDir root;
    const fs::path home = root.path() / "we*ird?home";
    fs::create_directories(home / "Documents" / "x");
    fs::create_directories(root.path() / "weXXirdYhome" / "Documents" / "x");
    ScopedEnv h("HOME", home.string());
    ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
    const std::vector<Json> allow{{{"path", "$DOCUMENT/**"}}};
    EXPECT_TRUE(path_in_scope(allow, {}, home / "Documents" / "x" / "f"));
    EXPECT_FALSE(path_in_scope(allow, {}, root.path() / "weXXirdYhome" / "Documents" / "x" / "f"));
}

TEST(PathScope, DenyEntriesWin) {
    Home h;
    const std::vector<Json> allow{{{"path", "$DOCUMENT/**"}}};
    const std::vector<Json> deny{{{"path", "$DOCUMENT/private/**"}}};
    EXPECT_TRUE(path_in_scope(allow, deny, h.docs / "public" / "x"));
    EXPECT_FALSE(path_in_scope(allow, deny, h.docs / "private" / "x"));
}

TEST(PathScope, FileSystemChecksOfTheMainSet) {
    Home h;
    const fs::path data = h.docs / "TEZ Helper";
    const fs::path editing = data / "jobs" / "J-1" / "Editing";
    touch(editing / "report.docx");

    // The lock-file test of scope 6, and a lock file that is not there yet.
    EXPECT_TRUE(check_fs_path(scopes_of("plugin:fs|exists"), editing / ".~lock.report.docx#").ok());
    EXPECT_TRUE(check_fs_path(scopes_of("plugin:fs|exists"), editing / ".~lock.other.xlsx#").ok());
    // mkdir of a folder chain that does not exist yet.
    EXPECT_TRUE(check_fs_path(scopes_of("plugin:fs|mkdir"), data / "Dev" / "sales" / "S-9" / "Attachments").ok());
    // A hidden file is outside remove's scope, and stat is unscoped except for the app folders.
    auto r = check_fs_path(scopes_of("plugin:fs|remove"), editing / ".~lock.report.docx#");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "forbidden path: " + (editing / ".~lock.report.docx#").string());
    EXPECT_FALSE(check_fs_path(scopes_of("plugin:fs|stat"), editing / "report.docx").ok());
    EXPECT_TRUE(check_fs_path(scopes_of("plugin:fs|stat"), h.app_data).ok());
    EXPECT_TRUE(check_fs_path(scopes_of("plugin:fs|read_dir"), h.app_log).ok());
    EXPECT_FALSE(check_fs_path(scopes_of("plugin:fs|read_file"), h.app_log / "helper.log").ok());
}

TEST(PathScope, TheProgramsOwnFoldersAreNeverChanged) {
    // The global scope grants the folders themselves: the page may look at
    // them, but a write or a recursive remove through that grant would reach
    // what lies in them (data_dir.json, settings.json, the logs).
    Home h;
    const fs::path data = h.docs / "TEZ Helper";
    touch(data / "jobs" / "J-1" / "Editing" / "report.docx");
    const fs::path config = h.dir.path() / "cfg" / "com.korvash.tez-helper";
    const fs::path cache = h.dir.path() / "cache" / "com.korvash.tez-helper";
    for (const auto& cmd : {"plugin:fs|remove", "plugin:fs|write_file"}) {
        for (const auto& own : {h.app_data, h.app_log, config, cache}) {
            EXPECT_TRUE(check_fs_path(scopes_of(cmd), own).ok()) << cmd << " " << own;
            auto r = check_fs_change(scopes_of(cmd), own);
            ASSERT_FALSE(r.ok()) << cmd << " " << own;
            EXPECT_EQ(r.error(), "forbidden path: " + own.string());
        }
        // A data folder added at run time stays as it was; Documents too for a
        // write, while the page's remove reaches the data folder alone.
        EXPECT_EQ(check_fs_change(scopes_of(cmd), data / "jobs").ok(), std::string(cmd) != "plugin:fs|remove") << cmd;
        const fs::path outside = h.dir.path() / "elsewhere" / "TEZ data";
        EXPECT_FALSE(check_fs_change(scopes_of(cmd), outside / "jobs").ok()) << cmd;
        ASSERT_TRUE(allow_directory(outside).ok());
        EXPECT_TRUE(check_fs_change(scopes_of(cmd), outside).ok()) << cmd;
        EXPECT_TRUE(check_fs_change(scopes_of(cmd), outside / "jobs").ok()) << cmd;
        clear_allowed_directories();
    }
    // A link under Documents to the program's folder is judged by its target.
    fs::create_directory_symlink(h.app_data, data / "link");
    EXPECT_FALSE(check_fs_change(scopes_of("plugin:fs|remove"), data / "link").ok());
}

// The page removes only what lies in the data folder: nothing else in
// Documents, whether the data folder is there or elsewhere.
TEST(PathScope, RemoveReachesTheDataFolderAlone) {
    Home h;
    const auto remove = scopes_of("plugin:fs|remove");
    const fs::path data = h.docs / "TEZ Helper";
    touch(data / "Valuations" / "1" / "Editing" / "report.docx");
    touch(h.docs / "letter.txt");
    touch(h.docs / "Taxes" / "2025.pdf");
    for (const auto& p : {h.docs / "letter.txt", h.docs / "Taxes", data / "Valuations"}) {
        auto r = check_fs_change(remove, p);
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error(), "forbidden path: " + p.string());
    }
    ASSERT_TRUE(allow_directory(data).ok());
    EXPECT_TRUE(check_fs_change(remove, data / "Valuations").ok());
    EXPECT_TRUE(check_fs_change(remove, data / "Valuations" / "1" / "Editing").ok());
    for (const auto& p : {h.docs / "letter.txt", h.docs / "Taxes", h.docs / "TEZ Helper2"})
        EXPECT_FALSE(check_fs_change(remove, p).ok()) << p;
    // The other commands keep Documents.
    EXPECT_TRUE(check_fs_path(scopes_of("plugin:fs|read_dir"), h.docs / "Taxes").ok());
    clear_allowed_directories();
}

TEST(PathScope, RuntimeWideningAdmitsAFolderAndEverythingBelowIt) {
    Home h;
    const fs::path data = h.dir.path() / "elsewhere" / "TEZ data";
    touch(data / "jobs" / "J-1" / "Editing" / "report.docx");
    const fs::path lock = data / "jobs" / "J-1" / "Editing" / ".~lock.report.docx#";
    const auto remove = scopes_of("plugin:fs|remove");

    auto before = check_fs_path(remove, data / "jobs");
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error(), "forbidden path: " + (data / "jobs").string());

    ASSERT_TRUE(allow_directory(data).ok());
    EXPECT_TRUE(check_fs_path(remove, data).ok());
    EXPECT_TRUE(check_fs_path(remove, data / "jobs").ok());
    EXPECT_TRUE(check_fs_path(scopes_of("plugin:fs|exists"), lock).ok());
    EXPECT_TRUE(check_fs_path(remove, data / "new" / "chain").ok());
    EXPECT_FALSE(check_fs_path(remove, data / ".." / "other").ok());
    EXPECT_FALSE(check_fs_path(remove, h.dir.path() / "elsewhere" / "TEZ data2").ok());
    // The opener's scope is not widened.
    EXPECT_FALSE(check_opener_path(scopes_of("plugin:opener|open_path"), data / "jobs").ok());
    // Deny still wins over a widened folder.
    Scopes with_deny = remove;
    with_deny.deny.push_back(Json{{"path", (data / "jobs" / "**").string()}});
    EXPECT_FALSE(check_fs_path(with_deny, data / "jobs" / "J-1").ok());
}

TEST(PathScope, WideningIsThreadSafe) {
    Home h;
    const auto scopes = scopes_of("plugin:fs|remove");
    std::vector<fs::path> dirs;
    for (int i = 0; i < 8; ++i) {
        dirs.push_back(h.dir.path() / ("d" + std::to_string(i)));
        fs::create_directories(dirs.back());
    }
    std::atomic<bool> stop{false};
    std::thread checker([&] {
        while (!stop) (void)check_fs_path(scopes, dirs[3] / "x").ok();
    });
    std::vector<std::thread> adders;
    for (const auto& d : dirs) adders.emplace_back([&, d] { ASSERT_TRUE(allow_directory(d).ok()); });
    for (auto& t : adders) t.join();
    stop = true;
    checker.join();
    for (const auto& d : dirs) EXPECT_TRUE(check_fs_path(scopes, d / "x").ok()) << d;
}

TEST(PathScope, OpenerPathChecks) {
    Home h;
    const auto open_path = scopes_of("plugin:opener|open_path");
    EXPECT_TRUE(check_opener_path(open_path, h.app_log).ok());
    EXPECT_TRUE(check_opener_path(open_path, h.app_log / "helper.log").ok());
    EXPECT_TRUE(check_opener_path(open_path, h.docs / "x.pdf").ok());
    auto r = check_opener_path(open_path, h.app_data / "settings.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not allowed to open path " + (h.app_data / "settings.json").string());
    EXPECT_TRUE(check_opener_path(scopes_of("plugin:opener|reveal_item_in_dir"), h.docs / "a" / "b").ok());
    EXPECT_FALSE(check_opener_path(scopes_of("plugin:opener|reveal_item_in_dir"), h.app_log).ok());
}

// ---- URL scopes ----

TEST(UrlScope, PatternTable) {
    struct Case { const char* pattern; const char* url; bool want; };
    const Case cases[] = {
        {"https://**", "https://tez.example.com/api/attachment/1/helperunlock", true},
        {"https://**", "https://tez.example.com:8443/api", true},
        {"https://**", "HTTPS://Tez.Example.com/", true},
        {"https://**", "http://tez.example.com/", false},
        {"https://**", "https:relative", false},
        {"http://*:**", "http://localhost:5000/api/helper/ping", true},
        {"http://*:**", "http://192.168.1.20/api/helper/ping", true},  // without a port
        {"http://*:**", "http://[::1]:8080/x", true},
        {"http://*:**", "https://localhost:5000/", false},
        {"http://*:**", "http://user:pw@host:81/", true},
        {"http://*", "http://example.com/page?q=1", true},
        {"https://*", "https://example.com/a/b", true},
        {"mailto:*", "mailto:someone@example.com", true},
        {"tel:*", "tel:+4912345", true},
        {"mailto:*", "file:///etc/passwd", false},
        {"https://*", "file:///etc/passwd", false},
        {"https://*", "javascript:alert(1)", false},
        {"https://*.example.com", "https://api.example.com/x", true},
        {"https://*.example.com", "https://example.org/x", false},
        {"https://host:8443", "https://host:8443/", true},
        {"https://host:8443", "https://host/", false},
        {"https://host/api/*", "https://host/api/x", true},
        {"https://host/api/*", "https://host/api/x/y", false},
        {"https://host/api/**", "https://host/api/x/y", true},
        {"http://*:**", "not a url", false},
        {"http://*:**", "http://", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_matches(c.pattern, c.url), c.want) << c.pattern << " vs " << c.url;
}

TEST(UrlScope, PluginChecksWithTheirTexts) {
    const auto fetch = scopes_of("plugin:http|fetch");
    EXPECT_TRUE(check_http_url(fetch, "https://tez.example.com/api/helper/ping").ok());
    EXPECT_TRUE(check_http_url(fetch, "http://localhost:5000/api/helper/ping").ok());
    EXPECT_TRUE(check_http_url(fetch, "http://10.0.0.5/api/helper/ping").ok());
    auto r = check_http_url(fetch, "ftp://host/x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "url not allowed on the configured scope: ftp://host/x");

    const auto open_url = scopes_of("plugin:opener|open_url");
    EXPECT_TRUE(check_opener_url(open_url, "https://tez.example.com/jobs/J-1").ok());
    EXPECT_TRUE(check_opener_url(open_url, "mailto:help@example.com").ok());
    auto f = check_opener_url(open_url, "file:///etc/passwd");
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), "Not allowed to open url file:///etc/passwd");
}
