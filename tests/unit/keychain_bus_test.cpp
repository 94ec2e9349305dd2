// Credential commands in a child process on a bus of the test's own: one with
// no Secret Service, one whose keyring D-Bus starts without unlocking it, and
// one whose keyring stops answering. libsecret keeps its service per process,
// so each case needs a fresh process (tests/support/keychain_cli).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_dirs.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Clock = std::chrono::steady_clock;

// Variables to set, or (nullopt) to remove, in a child's environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A child process with optional pipes to its standard input and output.
class Child {
public:
    // Starts argv[0] with the changed environment. If a pipe or the spawn fails, pid_ stays or
    // becomes -1 and started() answers false, so callers check that instead of catching an
    // exception.
    Child(const std::vector<std::string>& argv, const EnvChanges& env, bool with_stdin) {
        std::vector<std::string> envs;
        // Inherited variables named in env are left out here, and those with a value are added by
        // the next loop. DISPLAY mapped to nullopt is therefore dropped and not put back.
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv(*e);
            if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
        }
        for (const auto& [k, v] : env)
            if (v) envs.push_back(k + "=" + *v);
        // These arrays point into argv and envs, so they are filled only once envs is complete; a
        // later push_back could move its strings and leave the pointers dangling.
        std::vector<char*> cargv, cenv;
        for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        for (auto& e : envs) cenv.push_back(e.data());
        cenv.push_back(nullptr);

        int out[2], in[2] = {-1, -1};
        // Close-on-exec keeps the raw pipe ends out of this child and of children started later.
        // The copies made by dup2 lose the flag and survive as 0 and 1. A leaked write end would
        // keep a reader from seeing end of input.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (with_stdin && ::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (with_stdin)
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // Searches PATH for a bare name such as dbus-daemon, and returns an error number instead
        // of setting errno.
        if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        // The parent has given up its write end by now, so a read from out_ reports end of output
        // once the child's side is closed.
        out_ = out[0];
        if (with_stdin) {
            ::close(in[0]);
            in_ = in[1];
        }
    }
    // A copy would close the same descriptors and signal the same process a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        stop();
        if (out_ >= 0) ::close(out_);
        close_stdin();
    }

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    void write_stdin(const std::string& s) {
        // Does nothing without an open input pipe. The (void)! form discards a result that the
        // compiler may otherwise warn about.
        if (in_ >= 0) (void)!::write(in_, s.data(), s.size());
    }
    void close_stdin() {
        if (in_ >= 0) ::close(in_);
        // Marks the pipe as closed, so the destructor's call after an earlier one does nothing.
        in_ = -1;
    }

    // The next line of output, or nullopt at end of output or after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        // The deadline is fixed once, so output that trickles in does not extend the limit.
        const auto until = Clock::now() + limit;
        for (;;) {
            // One read may bring several lines. From "a\nb\n" this call returns "a", and the next
            // finds "b" here without touching the pipe, even if its time is already up.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || out_ < 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to wait again.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            // At end of output, text without a closing newline stays in buf_ and is not returned.
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::vector<std::string> read_all() {
        // Each line gets read_line's 30 seconds afresh. The list ends at end of output or at the
        // first line that takes longer.
        std::vector<std::string> lines;
        while (auto l = read_line()) lines.push_back(*l);
        return lines;
    }

    // Ends the child (a stopped one too) and reaps it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        // A stopped process acts on SIGTERM only once continued, which is why SIGCONT was sent
        // first. It now has five seconds to end by itself before SIGKILL.
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Once the child is reaped its number may be given to another process, so later calls must
        // find nothing to signal.
        pid_ = -1;
    }

    // Waits for the child to end by itself and returns its exit status.
    int wait() {
        // Blocks without a limit, so the tests first read the output to its end. A child ended by
        // a signal gives -1.
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    // Bytes already read from the pipe but not yet returned as a line.
    std::string buf_;
};

// A bus of the test's own, with folders of its own, so neither the session's
// keyring nor the user's folders are ever reached.
class PrivateBus {
public:
    // With activation the bus can start installed services on demand. Without it, a name has an
    // owner only if a process connects and claims it.
    explicit PrivateBus(bool activation) {
        fs::create_directories(run_dir());
        // A runtime directory is expected to be open to its owner alone, whatever the umask gave
        // it.
        fs::permissions(run_dir(), fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(data_dir());
        const fs::path conf = root_.path() / "bus.conf";
        // The stream is a temporary that closes at the end of this statement, so the configuration
        // is on disk before the daemon reads it.
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>\n"
                            << (activation ? "<standard_session_servicedirs/>\n" : "")
                            << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        // With --nofork the daemon remains the process that Child started, so Child can end it.
        // --print-address=1 sends the address to standard output, the pipe read below.
        daemon_.emplace(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"},
            env_without_bus(), false);
        // The daemon picks the socket name under /tmp itself, so its first line is the only source
        // of the address. If none comes within ten seconds, address_ stays empty and up() is
        // false.
        if (auto line = daemon_->read_line(std::chrono::seconds(10))) address_ = *line;
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() {
        // A keyring that D-Bus started is the bus's child; end it before the bus.
        if (auto pid = owner_pid("org.freedesktop.secrets")) ::kill(static_cast<pid_t>(*pid), SIGTERM);
        // Runs before the members are destroyed, so the connection is released while the bus is
        // still there.
        if (conn_ != nullptr) g_object_unref(conn_);
    }

    [[nodiscard]] bool up() const { return !address_.empty(); }
    [[nodiscard]] fs::path data_dir() const { return root_.path() / "home" / "data"; }

    // The environment every process of this bus gets.
    EnvChanges env() const {
        auto e = env_without_bus();
        // Replaces the nullopt entry that would have removed the variable.
        e["DBUS_SESSION_BUS_ADDRESS"] = address_;
        return e;
    }

    // The question goes to the bus itself and does not start the service, so asking leaves an
    // activatable keyring alone. A failed call also counts as no owner.
    bool name_has_owner(const char* name) {
        GVariant* r = call("NameHasOwner", g_variant_new("(s)", name));
        if (r == nullptr) return false;
        gboolean has = FALSE;
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
        return has;
    }

    std::optional<guint32> owner_pid(const char* name) {
        // The up() check comes first because the destructor calls this even for a bus that never
        // started, when there is no address to connect to.
        if (!up() || !name_has_owner(name)) return std::nullopt;
        GVariant* r = call("GetConnectionUnixProcessID", g_variant_new("(s)", name));
        if (r == nullptr) return std::nullopt;
        guint32 pid = 0;
        g_variant_get(r, "(u)", &pid);
        g_variant_unref(r);
        return pid;
    }

private:
    EnvChanges env_without_bus() const {
        const fs::path home = root_.path() / "home";
        // Every folder lies under root_, and the nullopt entries take away the session's own bus
        // and displays.
        return {{"HOME", home.string()},
                {"XDG_DATA_HOME", data_dir().string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()},
                {"XDG_RUNTIME_DIR", run_dir().string()},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt}};
    }
    fs::path run_dir() const { return root_.path() / "run"; }

    GVariant* call(const char* method, GVariant* args) {
        // The connection is opened on first use and kept. After a failure conn_ is still null, so
        // the next call tries again.
        if (conn_ == nullptr) {
            conn_ = g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (conn_ == nullptr) {
                // args arrives as a floating reference that the call below would take over. With
                // no connection nobody does, so it is claimed and released here.
                g_variant_unref(g_variant_ref_sink(args));
                return nullptr;
            }
        }
        // Waits at most five seconds. The result is null on any error; otherwise the caller owns
        // it and must unref it.
        return g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                           nullptr, nullptr);
    }

    tez::test::TempDir root_;
    std::optional<Child> daemon_;  // declared after root_: ends before the folders go
    std::string address_;
    GDBusConnection* conn_ = nullptr;
};

// One reported command of keychain_cli: "NAME MILLISECONDS ok|err TEXT".
struct Reply {
    std::string name;
    long ms = 0;
    bool ok = false;
    std::string text;
};

std::optional<Reply> parse_reply(const std::string& line) {
    std::istringstream in(line);
    Reply r;
    std::string status;
    // Lines of another shape give nullopt: "paused" has no number after the name, so reading ms
    // fails.
    if (!(in >> r.name >> r.ms >> status) || (status != "ok" && status != "err")) return std::nullopt;
    r.ok = status == "ok";
    std::getline(in, r.text);
    // The extraction stops in front of the space that separates the status from the text. Only
    // that one is removed, so further leading spaces are kept as part of the text.
    if (!r.text.empty() && r.text[0] == ' ') r.text.erase(0, 1);
    return r;
}

struct CliRun {
    std::vector<Reply> replies;
    std::vector<std::string> log;  // the log records it wrote to standard output
};

CliRun collect(const std::vector<std::string>& lines) {
    CliRun run;
    for (const auto& l : lines) {
        // Log records start with a bracket. A line that is neither a record nor a reply, such as
        // "paused", is dropped, and the order between the two lists is lost.
        if (!l.empty() && l[0] == '[')
            run.log.push_back(l);
        else if (auto r = parse_reply(l))
            run.replies.push_back(*r);
    }
    return run;
}

std::vector<std::string> cli_args(std::initializer_list<std::string> rest) {
    std::vector<std::string> a = {TEZ_KEYCHAIN_CLI};
    a.insert(a.end(), rest);
    return a;
}

}  // namespace

const std::string kNoSecretService =
    "KEYCHAIN_FAILED::credential manager: Couldn't access platform storage: no Secret Service on the session bus "
    "(nothing owns org.freedesktop.secrets and no service can be started for it)";

TEST(KeychainWithoutService, SetUpFailureIsKeptAndReportedByEveryCall) {
    PrivateBus bus(false);
    ASSERT_TRUE(bus.up());
    // Replies are checked by position: get, set and delete are 0 to 2, status is 3 and 6, the
    // disallowed key is 4, the set with an empty value is 5, and the last get is 7.
    Child cli(cli_args({"--timeout-ms", "10000", "get", "tez-api-key:live", "set", "tez-api-key:live", "v", "delete",
                        "tez-api-key:dev", "status", "get", "tez-api-key:LIVE", "set", "tez-api-key", "", "status",
                        "get", "tez-api-key"}),
              bus.env(), false);
    ASSERT_TRUE(cli.started());
    auto run = collect(cli.read_all());
    // Output is drained before this wait, since a child blocked on a full pipe would not end.
    EXPECT_EQ(cli.wait(), 0);
    ASSERT_EQ(run.replies.size(), 8u);

    const std::string setup = run.replies[0].text;
    // The bus's own answer, asked before any Secret Service call.
    EXPECT_EQ(setup, kNoSecretService);
    // The last get comes after two status calls and two refused commands and must still carry the
    // first call's text word for word.
    for (int i : {0, 1, 2, 7}) {
        EXPECT_FALSE(run.replies[i].ok);
        EXPECT_EQ(run.replies[i].text, setup) << run.replies[i].name;
    }
    // The checks before the store still answer for themselves.
    EXPECT_EQ(run.replies[4].text, "KEYCHAIN_FAILED::credential key not allowed: 'tez-api-key:LIVE'");
    EXPECT_EQ(run.replies[5].text, "KEYCHAIN_FAILED::empty value for set");
    // A missing keychain is an answer for status, not an error, so the reply is ok.
    for (int i : {3, 6}) {
        EXPECT_TRUE(run.replies[i].ok);
        EXPECT_EQ(run.replies[i].text, R"({"keychainAvailable":false,"vaultExists":false})");
    }
    // Two records for two status calls; the failed commands speak through their replies.
    ASSERT_EQ(run.log.size(), 2u);
    for (const auto& l : run.log) EXPECT_THAT(l, HasSubstr("[WARN][helper::keychain] Keychain unavailable: " + setup));
}

TEST(KeychainWithoutService, SetUpAheadFailsAsTheFirstCallWould) {
    PrivateBus bus(false);
    ASSERT_TRUE(bus.up());
    // "ahead" produces a reply of its own at index 0, so status is at 1 and get at 2.
    Child cli(cli_args({"--timeout-ms", "10000", "ahead", "status", "get", "tez-api-key:live"}), bus.env(), false);
    ASSERT_TRUE(cli.started());
    auto run = collect(cli.read_all());
    EXPECT_EQ(cli.wait(), 0);
    ASSERT_EQ(run.replies.size(), 3u);
    EXPECT_EQ(run.replies[1].text, R"({"keychainAvailable":false,"vaultExists":false})");
    EXPECT_EQ(run.replies[2].text, kNoSecretService);
    // Nothing of its own: the failure is told by the calls that meet it.
    ASSERT_EQ(run.log.size(), 1u);
    EXPECT_THAT(run.log[0], HasSubstr("[WARN][helper::keychain] Keychain unavailable: " + kNoSecretService));
}

TEST(KeychainWithoutService, StatusStillReportsTheVault) {
    PrivateBus bus(false);
    ASSERT_TRUE(bus.up());
    fs::create_directories(bus.data_dir() / "com.korvash.tez-helper");
    // The file exists before the child starts, in the data folder passed to it as XDG_DATA_HOME.
    // Status must find it although the keychain is missing.
    std::ofstream(bus.data_dir() / "com.korvash.tez-helper" / "vault.hold") << "v";
    Child cli(cli_args({"status"}), bus.env(), false);
    auto run = collect(cli.read_all());
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_EQ(run.replies[0].text, R"({"keychainAvailable":false,"vaultExists":true})");
}

TEST(KeychainWithLockedStartUp, NoDefaultCollectionMeansNotAvailable) {
    // D-Bus starts gnome-keyring on demand, never unlocked: it has no login
    // collection, and every lookup would answer "no entry".
    PrivateBus bus(true);
    ASSERT_TRUE(bus.up());
    Child cli(cli_args({"--timeout-ms", "10000", "status", "set", "tez-api-key:dev", "v"}), bus.env(), false);
    auto run = collect(cli.read_all());
    ASSERT_EQ(run.replies.size(), 2u);
    EXPECT_EQ(run.replies[0].text, R"({"keychainAvailable":false,"vaultExists":false})");
    ASSERT_EQ(run.log.size(), 1u);
    // A service can be reached here, so the failure is one of the probe and not of the set-up,
    // which would be logged as "Keychain unavailable".
    EXPECT_THAT(run.log[0], HasSubstr("[WARN][helper::keychain] Keychain probe failed: "));
    EXPECT_THAT(run.log[0], HasSubstr("no default collection"));
    EXPECT_FALSE(run.replies[1].ok);
    // Only the start is fixed: the error must name the operation and the key, and the rest is left
    // open.
    EXPECT_THAT(run.replies[1].text, StartsWith("KEYCHAIN_FAILED::set 'tez-api-key:dev': "));
}

// Runs an unlocked keyring that a test can stop. A stopped process keeps its bus connection and
// its name, so calls reach a service that does not answer instead of finding none.
class KeychainHungDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.up());
        // In the foreground the keyring stays this test's own child, so signals sent to its pid
        // reach the daemon itself.
        keyring.emplace(
            std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
            bus.env(), true);
        ASSERT_TRUE(keyring->started());
        // --unlock takes the password from standard input, and closing the pipe afterwards marks
        // its end.
        keyring->write_stdin("tez-test");
        keyring->close_stdin();
        const auto until = Clock::now() + std::chrono::seconds(15);
        // A started process is not yet a usable service, so the tests wait until it owns the name.
        // A failed assertion here in SetUp keeps the test body from running.
        while (!bus.name_has_owner("org.freedesktop.secrets")) {
            ASSERT_LT(Clock::now(), until) << "gnome-keyring did not come up";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    void freeze() { ASSERT_EQ(::kill(keyring->pid(), SIGSTOP), 0); }

    PrivateBus bus{false};
    std::optional<Child> keyring;  // ends (continued first) before the bus
};

// The D-Bus default reply timeout is 25 s; a call that came back well before
// it was cut short by our own limit.
constexpr long kWellBeforeDbusTimeout = 10'000;

TEST_F(KeychainHungDaemon, EveryCallGivesUpAtItsLimit) {
    // Set up with room to spare, then give every call 300 ms against the stopped daemon.
    Child cli(cli_args({"--timeout-ms", "10000", "set", "tez-api-key:dev", "before", "pause", "--timeout-ms", "300",
                        "get", "tez-api-key:dev", "set", "tez-api-key:dev", "after", "delete", "tez-api-key:dev",
                        "status"}),
              bus.env(), true);
    // The first set is read on its own, which leaves exactly the four later replies for collect.
    auto first = cli.read_line();
    ASSERT_TRUE(first);
    auto set = parse_reply(*first);
    ASSERT_TRUE(set && set->ok) << *first;
    // Only after "paused" is it certain that the set is finished and the child is waiting.
    // Stopping the daemon earlier could hit the set, and later would race with the get.
    ASSERT_EQ(cli.read_line(), "paused");
    freeze();
    cli.write_stdin("\n");
    auto run = collect(cli.read_all());
    EXPECT_EQ(cli.wait(), 0);

    ASSERT_EQ(run.replies.size(), 4u);
    const std::string timed_out =
        "Couldn't access platform storage: timed out after 300 ms waiting for the Secret Service";
    // The store was already set up, so each error names its own operation and key. A failed set-up
    // would read "credential manager" instead, as in the next test.
    EXPECT_EQ(run.replies[0].text, "KEYCHAIN_FAILED::get 'tez-api-key:dev': " + timed_out);
    EXPECT_EQ(run.replies[1].text, "KEYCHAIN_FAILED::set 'tez-api-key:dev': " + timed_out);
    EXPECT_EQ(run.replies[2].text, "KEYCHAIN_FAILED::delete 'tez-api-key:dev': " + timed_out);
    EXPECT_EQ(run.replies[3].text, R"({"keychainAvailable":false,"vaultExists":false})");
    for (const auto& r : run.replies) EXPECT_LT(r.ms, kWellBeforeDbusTimeout) << r.name;
    ASSERT_EQ(run.log.size(), 1u);
    EXPECT_THAT(run.log[0], HasSubstr("[WARN][helper::keychain] Keychain probe failed: " + timed_out));
}

TEST_F(KeychainHungDaemon, SetUpThatTimesOutIsTriedAgainByTheNextCall) {
    // A keyring still starting at log-in: the first contact times out, and
    // once the daemon answers, the next calls set the store up and use it.
    // The program starts the set-up ahead, with the default limit: each call
    // still gives up at its own.
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "set up ahead" : "set up by the first call");
        // Stopped before the child exists, so its first contact already goes unanswered. The
        // second round stops the daemon again after the first let it continue.
        freeze();
        std::vector<std::string> args = cli_args({"--timeout-ms", "300", "get", "tez-api-key:live", "status", "pause",
                                                  "--timeout-ms", "15000", "set", "tez-api-key:live", "v", "get",
                                                  "tez-api-key:live", "status"});
        // Goes right behind the program path and before --timeout-ms, so the set-up ahead runs
        // with the default limit.
        if (ahead) args.insert(args.begin() + 1, "ahead");
        Child cli(args, bus.env(), true);
        std::vector<std::string> before;
        // Everything printed up to the pause belongs to the stopped daemon. Separating it here
        // lets both phases be checked by themselves.
        for (;;) {
            auto line = cli.read_line();
            ASSERT_TRUE(line) << "no pause";
            if (*line == "paused") break;
            before.push_back(*line);
        }
        // The daemon is continued before the newline releases the child, so the commands after the
        // pause meet a running service.
        ASSERT_EQ(::kill(keyring->pid(), SIGCONT), 0);
        cli.write_stdin("\n");
        auto first = collect(before);
        auto then = collect(cli.read_all());
        EXPECT_EQ(cli.wait(), 0);

        // Removes the reply of "ahead" itself, so the same indexes fit both rounds.
        if (ahead) first.replies.erase(first.replies.begin());
        ASSERT_EQ(first.replies.size(), 2u);
        const std::string setup =
            "KEYCHAIN_FAILED::credential manager: Couldn't access platform storage: timed out after 300 ms waiting "
            "for the Secret Service";
        EXPECT_EQ(first.replies[0].text, setup);
        EXPECT_EQ(first.replies[1].text, R"({"keychainAvailable":false,"vaultExists":false})");
        ASSERT_EQ(first.log.size(), 1u);
        EXPECT_THAT(first.log[0], HasSubstr("Keychain unavailable: " + setup));
        for (const auto& r : first.replies) EXPECT_LT(r.ms, kWellBeforeDbusTimeout) << r.name;

        ASSERT_EQ(then.replies.size(), 3u);
        // The same process now succeeds. A timed-out set-up is therefore not kept, unlike the
        // missing service above, whose failure every later call repeats.
        EXPECT_TRUE(then.replies[0].ok) << then.replies[0].text;
        // The value read back is reported by its length: "v" is one byte.
        EXPECT_EQ(then.replies[1].text, "string of 1 bytes");
        EXPECT_EQ(then.replies[2].text, R"({"keychainAvailable":true,"vaultExists":false})");
        EXPECT_TRUE(then.log.empty());
    }
}
