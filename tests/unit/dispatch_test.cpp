/*
 * Drives command dispatch from a named request to its reply: exact name matching, the wording of
 * argument failures, the payload kinds a command accepts, and the thread that answers. The tests
 * mostly go through the fixture's call helper, which sends a request, blocks until the first reply
 * when the name was handled, and returns a copy of what was collected. Without a table it uses the
 * built-in commands; the later tests pass rows of their own, so key order, failing bodies,
 * exceptions and concurrency can be watched apart from real commands. A reply may come on the
 * calling thread or on another one, so whatever the reply callback writes is shared state and is
 * guarded by a mutex.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <optional>
#include <thread>

#include "commands/dispatch.hpp"
#include "data_dir_fixture.hpp"
#include "rendezvous.hpp"
#include "util/json_text.hpp"

namespace fs = std::filesystem;
using tez::CommandReply;
using tez::CommandRequest;
using tez::Json;

namespace {

// Sends one request and collects its replies (there must be exactly one).
struct Call {
    // The dispatcher's own return value. It is filled in on the returned copy only, because the
    // reply callback cannot know it.
    bool handled = false;
    // A list rather than one slot, so that a second reply that came before the copy was taken
    // shows up in the size.
    std::vector<CommandReply> replies;
    // The thread that delivered the latest reply, which tells synchronous commands from
    // asynchronous ones.
    std::thread::id reply_thread;
};

class DispatchTest : public tez::test::DataDirTest {
protected:
    // Dispatches and, for a handled request, waits for its one reply.
    Call call(const std::string& name, tez::Payload payload, const std::vector<tez::CommandRow>* table = nullptr) {
        // The callback takes shared ownership of these three objects by value. If the wait below
        // times out, this call returns while the reply may still be on its way, and references to
        // locals would then dangle.
        auto done = std::make_shared<std::promise<void>>();
        auto state = std::make_shared<Call>();
        auto mu = std::make_shared<std::mutex>();
        CommandRequest req{name, std::move(payload), &app, [state, mu, done](CommandReply r) {
                               std::lock_guard lock(*mu);
                               state->replies.push_back(std::move(r));
                               state->reply_thread = std::this_thread::get_id();
                               // Only the first reply fulfils the promise, since setting a promise
                               // twice throws std::future_error. Further replies are still
                               // recorded in the list.
                               if (state->replies.size() == 1) done->set_value();
                           }};
        const bool handled = table ? tez::dispatch_with(*table, std::move(req)) : tez::dispatch_command(std::move(req));
        // An unknown name is expected to bring no reply, so waiting for one would cost the full
        // sixty seconds for each rejected name.
        if (handled)
            EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
                << name << " never replied";
        // The promise is set while the callback still holds this mutex, so the wait can end before
        // the callback has returned. Taking the lock lets it finish, and keeps a late reply from
        // changing the state during the copy.
        std::lock_guard lock(*mu);
        Call out = *state;
        out.handled = handled;
        return out;
    }
};

}  // namespace

TEST_F(DispatchTest, NamesMatchOnlyExactly) {
    // Near misses around a real name: one character more or less, another case, surrounding
    // spaces, dashes for underscores, a plugin prefix, a plural and a trailing newline. A lookup
    // that trimmed, folded case or matched prefixes would accept at least one of them.
    for (const char* name : {"get_data_dirx", "get_data_di", "Get_data_dir", "GET_DATA_DIR", "get_data_dir ",
                             " get_data_dir", "get-data-dir", "", "plugin:get_data_dir", "open_data_paths",
                             "is_office_locked\n"}) {
        const Call c = call(name, Json::object());
        EXPECT_FALSE(c.handled) << '"' << name << '"';
        EXPECT_TRUE(c.replies.empty()) << '"' << name << '"';
    }
    // The name is quoted as received, so its trailing space and the one before "not found" make
    // two in a row.
    EXPECT_EQ(tez::command_not_found("get_data_dir "), "Command get_data_dir  not found");
    // Being handled is about the name alone. An empty object lacks the path that open_data_path
    // needs, yet that counts as handled, with a failure as its reply.
    for (const char* name : {"get_data_dir", "configure_data_dir", "open_data_path", "reveal_data_path",
                             "is_office_locked"}) {
        EXPECT_TRUE(call(name, Json::object()).handled) << name;
    }
}

TEST_F(DispatchTest, ArgumentFailureTexts) {
    const std::string pre = "invalid args `path` for command `open_data_path`: ";
    struct Case { tez::Payload payload; std::string want; };
    // Two kinds of failure are kept apart. Key lookup is exact, so "Path" and "data_path" count as
    // missing, and so does any key in an array, a null or a plain string. A key that is present
    // with a null value is a type error instead, and a bytes payload has a text of its own.
    const std::vector<Case> cases = {
        {Json::object(), pre + "command open_data_path missing required key path"},
        {Json{{"Path", "/x"}}, pre + "command open_data_path missing required key path"},
        {Json{{"data_path", "/x"}}, pre + "command open_data_path missing required key path"},
        {Json::array({"/x"}), pre + "command open_data_path missing required key path"},
        {Json(nullptr), pre + "command open_data_path missing required key path"},
        {Json("/x"), pre + "command open_data_path missing required key path"},
        {Json{{"path", nullptr}}, pre + "invalid type: null, expected a string"},
        {Json{{"path", 5}}, pre + "invalid type: integer `5`, expected a string"},
        {Json{{"path", 1.5}}, pre + "invalid type: floating point `1.5`, expected a string"},
        {Json{{"path", true}}, pre + "invalid type: boolean `true`, expected a string"},
        {Json{{"path", Json::array({"/x"})}}, pre + "invalid type: sequence, expected a string"},
        {Json{{"path", Json::object()}}, pre + "invalid type: map, expected a string"},
        {tez::Bytes{1, 2, 3},
         pre + "command open_data_path expected a value for key path but the IPC call used a bytes payload"},
        // A good argument reaches the body, whose own text comes back unchanged.
        {Json{{"path", "/x"}, {"extra", 1}}, "data directory not configured"},
    };
    for (const auto& c : cases) {
        const Call r = call("open_data_path", c.payload);
        // Fatal checks, because the reads of replies[0] below would run past the end of an empty
        // list.
        ASSERT_TRUE(r.handled);
        ASSERT_EQ(r.replies.size(), 1u);
        EXPECT_FALSE(r.replies[0].ok);
        EXPECT_EQ(r.replies[0].value, Json(c.want));
    }
    // No case got as far as opening a path. The last one passed its argument check, with the extra
    // key ignored, but failed in the body.
    EXPECT_TRUE(opened.empty());
}

TEST_F(DispatchTest, GetDataDirReadsNoKeyWhateverThePayload) {
    // The payloads include a wrongly typed path and raw bytes, either of which would fail a
    // command that takes a path. Here they succeed, and the value is null while no data directory
    // is in force.
    for (const tez::Payload& p : std::vector<tez::Payload>{Json::object(), Json{{"path", 5}}, Json::array({1, 2}),
                                                           Json(nullptr), tez::Bytes{0xff}}) {
        const Call r = call("get_data_dir", p);
        ASSERT_EQ(r.replies.size(), 1u);
        EXPECT_TRUE(r.replies[0].ok);
        EXPECT_EQ(r.replies[0].value, Json(nullptr));
    }
    // With a directory in force the same command returns its path as a string, so the null above
    // meant "none yet" and not a fixed answer.
    put_in_force(root);
    const Call r = call("get_data_dir", Json::array());
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0].value, Json(root.string()));
}

TEST_F(DispatchTest, SyncCommandsReplyOnTheCallingThreadWithTheirValues) {
    // This call must come first: it sets the data directory, and the later calls in this test use
    // paths inside it.
    const Call c = call("configure_data_dir", Json{{"path", (root / "Work").string()}});
    ASSERT_EQ(c.replies.size(), 1u);
    EXPECT_TRUE(c.replies[0].ok) << c.replies[0].value;
    EXPECT_EQ(c.replies[0].value, Json((root / "Work").string()));
    // A synchronous command runs its body and its reply inside the dispatch call, so the recorded
    // thread is this one.
    EXPECT_EQ(c.reply_thread, std::this_thread::get_id());

    // A second configuration is refused even though the path is the same one; it is not treated as
    // a harmless repeat.
    const Call again = call("configure_data_dir", Json{{"path", (root / "Work").string()}});
    EXPECT_EQ(again.replies.at(0).value, Json("data directory already configured; use choose_data_dir to change it"));

    // The test never creates this document. The answer is still a success with the value false,
    // not an error.
    const Call locked = call("is_office_locked", Json{{"path", (root / "Work" / "a.docx").string()}});
    EXPECT_TRUE(locked.replies.at(0).ok);
    EXPECT_EQ(locked.replies.at(0).value, Json(false));

    const Call open = call("open_data_path", Json{{"path", (root / "Work").string()}});
    EXPECT_TRUE(open.replies.at(0).ok);
    EXPECT_EQ(open.replies.at(0).value, Json(nullptr));
    const Call reveal = call("reveal_data_path", Json{{"path", (root / "Work").string()}});
    EXPECT_EQ(reveal.replies.at(0).value, Json(nullptr));
    // Comparing the whole lists catches a repeated call as well as an open that was recorded as a
    // reveal or the other way round.
    EXPECT_EQ(opened, std::vector<fs::path>{root / "Work"});
    EXPECT_EQ(revealed, std::vector<fs::path>{root / "Work"});
}

TEST_F(DispatchTest, AsyncCommandReturnsAtOnceAndRepliesFromItsTask) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::thread::id picker_thread;
    app.desktop.pick_folder = [&](const std::string&, const std::optional<fs::path>&, auto done) {
        std::unique_lock lock(m);
        picker_thread = std::this_thread::get_id();
        cv.wait(lock, [&] { return release; });
        done(std::optional<fs::path>());
    };
    std::promise<std::pair<CommandReply, std::thread::id>> got;
    // Counts the replies, so that only the first touches the promise and a second can be noticed
    // at the end.
    std::atomic<int> count{0};
    const bool handled = tez::dispatch_command(CommandRequest{
        "choose_data_dir", tez::Bytes{}, &app, [&](CommandReply r) {
            if (count.fetch_add(1) == 0) got.set_value({std::move(r), std::this_thread::get_id()});
        }});
    EXPECT_TRUE(handled);  // returned while the picker is still open
    // The picker cannot finish before release is set below, so a reply at this point could not
    // have come from a completed task.
    EXPECT_EQ(count.load(), 0);
    {
        // The flag changes under the mutex that the picker waits with. Otherwise the change and
        // the notify could fall between its test of the flag and its going to sleep, and the
        // wake-up would be lost.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [reply, thread] = fut.get();
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, Json(nullptr));
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(thread, picker_thread);  // no main poster in tests: the task ran the picker itself
    EXPECT_EQ(count.load(), 1);
}

// The row machinery over a table shaped like the transfer and credential rows.
TEST_F(DispatchTest, KeysAreTakenInRowOrderAndOnlyTheFirstFailureIsReported) {
    // Static storage lets the lambda below use both objects without capturing them.
    static std::vector<std::vector<std::string>> seen;
    static std::mutex seen_mu;
    // Records its arguments and echoes them as a JSON array, so the reply itself shows which
    // values arrived and in what order.
    auto body = [](tez::AppHandle&, const std::vector<std::string>& a) -> tez::Result<Json, std::string> {
        std::lock_guard lock(seen_mu);
        seen.push_back(a);
        return Json(a);
    };
    // The third field of a row lists the required keys, and their order is the order of the body's
    // arguments. The last three rows cover a plain error text, an error built from a code, and a
    // thrown exception.
    static const std::vector<tez::CommandRow> table = {
        {"download_like", tez::CommandKind::Async, {"url", "authToken", "destDir"}, body},
        {"set_like", tez::CommandKind::Sync, {"key", "value"}, body},
        {"fails", tez::CommandKind::Async, {}, [](tez::AppHandle&, const std::vector<std::string>&)
                                                    -> tez::Result<Json, std::string> { return tez::err("KEYCHAIN_FAILED::x"); }},
        {"coded", tez::CommandKind::Async, {"key"}, [](tez::AppHandle&, const std::vector<std::string>& a) {
             if (a[0] == "ok") return tez::coded(Json(nullptr));
             return tez::coded(tez::Err{tez::command_error(tez::ErrorCode::KEYCHAIN_FAILED,
                                                           "credential key not allowed: '" + a[0] + "'")});
         }},
        {"throws", tez::CommandKind::Async, {}, [](tez::AppHandle&, const std::vector<std::string>&)
                                                     -> tez::Result<Json, std::string> { throw std::runtime_error("boom"); }},
    };
    struct Case { const char* name; Json payload; bool ok; Json want; };
    // With {"url": 1, "destDir": null} all three keys of download_like are bad, but only url is
    // reported, since it stands first in the row. "auth_token" does not stand in for "authToken".
    // Blank and empty strings are valid and pass unchanged, and {"value", "key"} still arrives as
    // ["k", "v"]. An exception becomes an ordinary failure reply that carries its message.
    const std::vector<Case> cases = {
        {"download_like", Json::object(), false,
         "invalid args `url` for command `download_like`: command download_like missing required key url"},
        {"download_like", Json{{"url", "u"}, {"destDir", "d"}}, false,
         "invalid args `authToken` for command `download_like`: command download_like missing required key authToken"},
        {"download_like", Json{{"url", "u"}, {"auth_token", "t"}, {"destDir", "d"}}, false,
         "invalid args `authToken` for command `download_like`: command download_like missing required key authToken"},
        {"download_like", Json{{"url", 1}, {"destDir", nullptr}}, false,
         "invalid args `url` for command `download_like`: invalid type: integer `1`, expected a string"},
        {"download_like", Json{{"url", " u "}, {"authToken", ""}, {"destDir", "d"}}, true, Json::array({" u ", "", "d"})},
        {"set_like", Json{{"key", "k"}}, false,
         "invalid args `value` for command `set_like`: command set_like missing required key value"},
        {"set_like", Json::object(), false,
         "invalid args `key` for command `set_like`: command set_like missing required key key"},
        {"set_like", Json{{"value", "v"}, {"key", "k"}}, true, Json::array({"k", "v"})},
        {"fails", Json::object(), false, "KEYCHAIN_FAILED::x"},
        {"throws", Json::object(), false, "command throws failed: boom"},
        {"coded", Json{{"key", "x"}}, false, "KEYCHAIN_FAILED::credential key not allowed: 'x'"},
        {"coded", Json{{"key", "ok"}}, true, Json(nullptr)},
    };
    for (const auto& c : cases) {
        const Call r = call(c.name, c.payload, &table);
        ASSERT_TRUE(r.handled);
        ASSERT_EQ(r.replies.size(), 1u) << c.name;
        EXPECT_EQ(r.replies[0].ok, c.ok) << c.payload;
        EXPECT_EQ(r.replies[0].value, c.want) << c.payload;
    }
    // The lock is needed because asynchronous bodies may append from another thread. The bodies of
    // the other three rows do not record, so the two entries come from one download_like and one
    // set_like call.
    std::lock_guard lock(seen_mu);
    EXPECT_EQ(seen.size(), 2u);  // bodies ran only for the two good calls
}

TEST_F(DispatchTest, AsyncCommandsSentTogetherAllStartAtOnce) {
    // Each body waits until every one of its burst has started: bodies the
    // worker pool ran one after another would time out instead.
    static std::shared_ptr<tez::test::Rendezvous> meet;
    // The body looks up meet when it runs, not when the table is built, so one static table serves
    // each new rendezvous.
    auto body = [](tez::AppHandle&, const std::vector<std::string>&) -> tez::Result<Json, std::string> {
        return Json(meet->arrive_and_wait(std::chrono::seconds(20)));
    };
    static const std::vector<tez::CommandRow> table = {
        {"wait_for_picker", tez::CommandKind::Async, {}, body},
        {"read_key", tez::CommandKind::Async, {}, body},
    };
    for (std::size_t burst : {2u, 4u}) {
        // One command first, so the pool has a thread that is waiting for work.
        meet = std::make_shared<tez::test::Rendezvous>(1);
        // A rendezvous for one is complete as soon as its only member arrives, so this call
        // returns without a partner. Waiting for its reply also means the body is done with meet
        // before it is replaced.
        ASSERT_EQ(call("read_key", Json::object(), &table).replies.at(0).value, Json(true));

        meet = std::make_shared<tez::test::Rendezvous>(burst);
        std::vector<std::future<CommandReply>> replies;
        for (std::size_t i = 0; i < burst; ++i) {
            // The callback shares ownership of the promise, which has to outlive this pass of the
            // loop because the reply comes later.
            auto got = std::make_shared<std::promise<CommandReply>>();
            replies.push_back(got->get_future());
            // Names alternate, so a burst of 4 sends wait_for_picker, read_key, wait_for_picker,
            // read_key. Starting together must therefore hold across different rows and for the
            // same row sent twice.
            ASSERT_TRUE(tez::dispatch_with(table, CommandRequest{i % 2 ? "read_key" : "wait_for_picker", Json::object(),
                                                                 &app, [got](CommandReply r) { got->set_value(r); }}));
        }
        for (auto& r : replies) {
            // This limit is longer than the 20 seconds a body waits, so bodies that never met
            // still get to reply, and the failure appears as a wrong value rather than as a
            // missing reply.
            ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_EQ(r.get().value, Json(true)) << "burst of " << burst;
        }
    }
}
