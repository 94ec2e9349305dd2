/*
 * Exercises a JSON key-value store kept in files, and the registry that hands out one shared store
 * per path. A store is opened on a path and changed in memory by set, remove or patch_list; the
 * changes reach the disk when save is called, so tests reopen the file or read its raw text to see
 * what was written. A file that cannot be read makes the load fail and stays as it was, and
 * set_aside_damaged has to move it before a load can start empty. The tests that touch files each
 * use a temporary folder of their own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>

#include "store/kv_store.hpp"
#include "test_dirs.hpp"

namespace fs = std::filesystem;
using tez::store::Json;
using tez::store::Registry;
using tez::store::Store;

namespace {

// Reads in binary, so the text is compared byte for byte. A missing file also gives an empty
// string; where that matters, existence is checked separately.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content and closes the file on return, so a load right after it sees the full
// text. It does not create missing folders.
void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Sorted because a directory iterator gives entries in no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(KvStore, HandlesOnOneFileShareOneStore) {
    tez::test::TempDir d;
    Registry reg;
    auto a = reg.load(d.path() / "settings.json");
    // The same file spelled another way. The registry has to compare normalized paths, or this
    // would give a second store whose save writes its own memory and loses the other module's key.
    auto b = reg.load(d.path() / "./settings.json");
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(a->get(), b->get());

    // Each module sets its own key and saves; neither save drops the other's key.
    (*a)->set("serverMode", "dev");
    ASSERT_TRUE((*a)->save().ok());
    (*b)->set("logLevel", "debug");
    ASSERT_TRUE((*b)->save().ok());

    // Opens the file without the registry, so the values come from the disk and not from the
    // shared store.
    auto fresh = Store::open(d.path() / "settings.json");
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ((*fresh)->get("serverMode").value, "dev");
    EXPECT_EQ((*fresh)->get("logLevel").value, "debug");
    EXPECT_EQ(reg.find(d.path() / "settings.json"), *a);
    // A lookup does not load: a path that was never loaded gives null.
    EXPECT_EQ(reg.find(d.path() / "files.json"), nullptr);
}

TEST(KvStore, AbsentKeyIsToldApartFromNullAndEmptyValues) {
    tez::test::TempDir d;
    const auto file = d.path() / "files.json";
    {
        auto s = Store::open(file);
        ASSERT_TRUE(s.ok());
        // A missing file opens as an empty store and is not an error.
        EXPECT_EQ((*s)->length(), 0u);
        EXPECT_FALSE(fs::exists(file)) << "opening must not create the file";
        (*s)->set("nothing", nullptr);
        (*s)->set("empty", "");
        (*s)->set("list", Json::array());
        ASSERT_TRUE((*s)->save().ok());
    }
    auto s = Store::open(file);
    ASSERT_TRUE(s.ok());
    struct Case { const char* key; bool exists; Json value; };
    for (const auto& c : {Case{"nothing", true, nullptr}, Case{"empty", true, ""}, Case{"list", true, Json::array()},
                          Case{"missing", false, nullptr}}) {
        // "nothing" and "missing" both give a null value, so only the exists flag tells a stored
        // null from an absent key.
        auto got = (*s)->get(c.key);
        EXPECT_EQ(got.exists, c.exists) << c.key;
        EXPECT_EQ(got.value, c.value) << c.key;
        EXPECT_EQ((*s)->has(c.key), c.exists) << c.key;
    }
    // The result says whether the key was there, so the second removal of the same key gives
    // false.
    EXPECT_TRUE((*s)->remove("nothing"));
    EXPECT_FALSE((*s)->remove("nothing"));
    EXPECT_EQ((*s)->keys(), (std::vector<std::string>{"empty", "list"}));
    EXPECT_EQ((*s)->entries().size(), 2u);
    EXPECT_EQ((*s)->values().size(), 2u);
    (*s)->clear();
    EXPECT_EQ((*s)->length(), 0u);
}

TEST(KvStore, UnreadableFileIsReportedAndLeftAsItWas) {
    tez::test::TempDir d;
    const auto file = d.path() / "settings.json";
    // The first is cut off and the third is empty; the other two are valid JSON but not objects,
    // and a store needs an object at the top.
    for (const std::string bad : {"{\"serverMode\": \"dev\",", "[1, 2]", "", "\"text\""}) {
        spit(file, bad);
        Registry reg;
        auto s = reg.load(file);
        ASSERT_FALSE(s.ok()) << "accepted: " << bad;
        EXPECT_NE(s.error().find(file.string()), std::string::npos) << s.error();
        EXPECT_EQ(slurp(file), bad);
        EXPECT_EQ(reg.find(file), nullptr) << "a failed load must not be kept";

        // Once the file is mended, the next load reads it.
        spit(file, R"({"serverMode": "dev"})");
        // Uses the same registry as the failed load, so a failure kept in it would come back here.
        auto again = reg.load(file);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ((*again)->get("serverMode").value, "dev");
    }
}

TEST(KvStore, DamagedFileIsSetAsideUnderAFreeNameNeverOverAnother) {
    tez::test::TempDir d;
    const auto file = d.path() / "files.json";
    spit(d.path() / "files.json.damaged", "older damage");
    spit(file, "{\"checkedOutFiles\": [");
    auto aside = tez::store::set_aside_damaged(file);
    ASSERT_TRUE(aside.ok()) << aside.error();
    // The plain ".damaged" name is taken by the older file, so the next free one is used, counting
    // from 2. Both damaged texts survive.
    EXPECT_EQ(*aside, d.path() / "files.json.damaged-2");
    EXPECT_EQ(slurp(*aside), "{\"checkedOutFiles\": [");
    EXPECT_EQ(slurp(d.path() / "files.json.damaged"), "older damage");
    // The file is moved, not copied, which is what lets the following load start with an empty
    // store.
    EXPECT_FALSE(fs::exists(file));
    Registry reg;
    auto s = reg.load(file);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ((*s)->length(), 0u);

    // A sound file, or none, is never moved.
    spit(file, R"({"a": 1})");
    // The function checks the content itself before moving anything, so calling it on a file that
    // loads well is an error and changes nothing.
    EXPECT_FALSE(tez::store::set_aside_damaged(file).ok());
    EXPECT_EQ(slurp(file), R"({"a": 1})");
    EXPECT_FALSE(tez::store::set_aside_damaged(d.path() / "none.json").ok());
    EXPECT_FALSE(fs::exists(d.path() / "none.json.damaged"));
}

TEST(KvStore, OnlyARegularFileAtTheNameIsRead) {
    // A link at a store's name would hand over the file it points to, and a
    // FIFO would hold the thread until some writer came.
    tez::test::TempDir d;
    const auto outside = d.path() / "private.json";
    spit(outside, R"({"secret": "outside"})");
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"a link to a file", [&](const fs::path& f) { fs::create_symlink(outside, f); }},
        {"a dangling link", [&](const fs::path& f) { fs::create_symlink(d.path() / "gone.json", f); }},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = d.path() / "settings.json";
        // Clears the previous case's entry. For a link this removes the link itself and not the
        // file it points to.
        fs::remove_all(file);
        c.make(file);
        // Loads on another thread, so that opening a FIFO without a writer shows up as a timeout
        // instead of hanging the whole test run.
        auto loading = std::async(std::launch::async, [&] { return Registry().load(file); });
        if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the load blocks";
            // The future's destructor waits for its thread, so the reader has to be released
            // before leaving this round. Opening and closing the writing end gives it end of file.
            std::ofstream unblock(file);  // a writer ends the read
            continue;
        }
        auto s = loading.get();
        ASSERT_FALSE(s.ok());
        // The same message for all four shows that the type is checked before the content. The
        // dangling link matters most: followed, it would look like a missing file and open as an
        // empty store.
        EXPECT_EQ(s.error(), "read " + file.string() + ": not a regular file");
        // Not the page's text to set aside either: nothing is moved.
        EXPECT_FALSE(tez::store::set_aside_damaged(file).ok());
        // Looks at the entry without following links, so the dangling link also counts as still
        // present.
        EXPECT_TRUE(fs::symlink_status(file).type() != fs::file_type::not_found);
    }
    EXPECT_EQ(slurp(outside), R"({"secret": "outside"})");
}

TEST(KvStore, WhatTheBoundedReaderRefusesIsSetAside) {
    // A valid JSON object nested deeper than the reader's bound never loads,
    // so it must count as damaged, or the page would start without its files
    // at every start.
    tez::test::TempDir d;
    const auto file = d.path() / "files.json";
    // The object plus 600 arrays is 601 levels, above the limit of 512, yet every bracket is
    // closed. Only the depth can make this fail.
    const std::string deep = R"({"checkedOutFiles": )" + std::string(600, '[') + std::string(600, ']') + "}";
    spit(file, deep);
    auto s = Registry().load(file);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("nesting deeper than 512 levels"), std::string::npos) << s.error();
    // Accepts the file as damaged because it is judged by the same limit as a load. A more lenient
    // check would call it sound and leave it blocking every load.
    auto aside = tez::store::set_aside_damaged(file);
    ASSERT_TRUE(aside.ok()) << aside.error();
    EXPECT_EQ(slurp(*aside), deep);
    auto fresh = Registry().load(file);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ((*fresh)->length(), 0u);
}

TEST(KvStore, ReloadOfACorruptFileKeepsMemoryAndDisk) {
    tez::test::TempDir d;
    const auto file = d.path() / "settings.json";
    spit(file, R"({"a": 1})");
    auto s = Store::open(file);
    ASSERT_TRUE(s.ok());
    (*s)->set("b", 2);
    // Memory now holds an unsaved "b" while the disk holds broken text, so the checks below can
    // tell which side a failed reload touched.
    spit(file, "{oops");
    auto r = (*s)->reload();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("is not valid JSON"), std::string::npos) << r.error();
    // The new text has to parse before it replaces anything in memory, so even a change that was
    // never saved survives the failure.
    EXPECT_EQ((*s)->get("b").value, 2);
    EXPECT_EQ(slurp(file), "{oops");

    // A file nested past the bound is refused like any unreadable one.
    const std::string deep = R"({"d": )" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    // At 200,000 levels a parser that recursed without a limit could run out of stack; the reload
    // has to return an error instead.
    spit(file, deep);
    r = (*s)->reload();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("is not valid JSON: nesting deeper than 512 levels"), std::string::npos) << r.error();
    EXPECT_EQ((*s)->get("b").value, 2);
    EXPECT_EQ(slurp(file), deep);

    spit(file, R"({"c": 3})");
    ASSERT_TRUE((*s)->reload().ok());
    // A successful reload replaces the content and does not merge it: "a" and the unsaved "b" are
    // both gone.
    EXPECT_EQ((*s)->keys(), std::vector<std::string>{"c"});
}

TEST(KvStore, SaveWritesTwoSpaceJsonThroughATemporaryFile) {
    tez::test::TempDir d;
    // The "nested" folder does not exist yet. Opening accepts that, and the save creates it.
    const auto file = d.path() / "nested" / "settings.json";
    auto s = Store::open(file);
    ASSERT_TRUE(s.ok());
    (*s)->set("serverMode", "live");
    (*s)->set("cleanupThresholdDays", 5);
    ASSERT_TRUE((*s)->save().ok());
    // Keys keep the order they were set in, as the page's objects do.
    EXPECT_EQ(slurp(file), "{\n  \"serverMode\": \"live\",\n  \"cleanupThresholdDays\": 5\n}");
    // Saving goes through a second file beside the target, which must have been renamed away by
    // the time save returns.
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"settings.json"}) << "no temporary file left";

    // The old file is replaced, not rewritten in place: a reader holding it
    // open still sees the whole old text.
    std::ifstream old(file, std::ios::binary);
    (*s)->set("serverMode", "staging");
    ASSERT_TRUE((*s)->save().ok());
    std::ostringstream seen;
    // The stream was opened before the second save and still refers to the old file, which a
    // rename leaves intact for open readers. Writing in place would show new or cut text here.
    seen << old.rdbuf();
    EXPECT_EQ(seen.str(), "{\n  \"serverMode\": \"live\",\n  \"cleanupThresholdDays\": 5\n}");
    EXPECT_NE(slurp(file).find("staging"), std::string::npos);
}

TEST(KvStore, FailedSaveLeavesTheTargetAndNoTemporaryFile) {
    tez::test::TempDir d;
    // A non-empty folder where the file should be: the final rename fails.
    const auto target = d.path() / "files.json";
    // A rename cannot replace a folder that has content, so the write gets as far as its last step
    // and fails there.
    fs::create_directories(target / "keep");
    auto s = Store::open(d.path() / "other.json");
    ASSERT_TRUE(s.ok());
    auto r = tez::write_file_atomic(target, "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("rename"), std::string::npos) << r.error().text();
    // The listing proves two things: the temporary file was removed after the failure, and opening
    // other.json without saving created nothing.
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"files.json"});
    EXPECT_TRUE(fs::is_directory(target / "keep"));
}

TEST(KvStore, OnlyThePagesOwnStoreFilesOpen) {
    // Resolving works on the path text alone, so this folder need not exist.
    const fs::path base = "/data/app";
    struct Case { std::string name; const char* want; };
    const std::string only = "store path must be one of the page's store files (settings.json, files.json): ";
    // A null result means refused. A leading "./" is dropped before the comparison, but a right
    // name in a subfolder, another letter case or a way out of the folder does not pass. The last
    // name is 12 bytes with a NUL after "files.json"; system calls would stop at the NUL and open
    // files.json.
    for (const auto& c : {Case{"settings.json", "/data/app/settings.json"}, Case{"./files.json", "/data/app/files.json"},
                          // The host's own files in the same folder: rewriting data_dir.json widened the scope.
                          Case{"data_dir.json", nullptr}, Case{"salt.txt", nullptr}, Case{"vault.hold", nullptr},
                          Case{"logs/helper.log", nullptr}, Case{"sub/files.json", nullptr}, Case{"Files.json", nullptr},
                          Case{"", nullptr}, Case{"/etc/passwd", nullptr}, Case{"../x.json", nullptr},
                          Case{"a/../../x.json", nullptr}, Case{std::string("files.json\0x", 12), nullptr}}) {
        auto r = tez::store::resolve_store_path(c.name, base);
        if (c.want) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_EQ(*r, fs::path(c.want));
        } else {
            EXPECT_FALSE(r.ok()) << c.name;
        }
    }
    // The refusal repeats the name it was given. A NUL gets its own message, so the name is not
    // echoed with the NUL inside.
    EXPECT_EQ(tez::store::resolve_store_path("data_dir.json", base).error(), only + "data_dir.json");
    EXPECT_EQ(tez::store::resolve_store_path(std::string("files.json\0x", 12), base).error(),
              "store path contains a NUL character");
}

// A list changed by what changed in it ends as the whole list would: in place
// by id, new ones at the end; a patch that does not fit the stored list
// changes nothing, so that its sender can send the whole list instead.
TEST(KvStore, ListPatchChangesElementsByIdOrNothing) {
    const auto rec = [](const char* id, int v) { return Json{{"id", id}, {"v", v}}; };
    const Json start = Json::array({rec("a", 1), rec("b", 1), rec("c", 1)});
    struct Case {
        const char* what;
        Json upsert;
        std::vector<std::string> remove;
        // The length the sender expects the list to have afterwards. It lets the store notice that
        // its list differs from the one the sender started from.
        std::size_t length;
        std::optional<Json> result;  // none: refused, the list unchanged
    };
    // In the combined case, 3 elements minus "a" plus "d" gives the stated 3; the unknown id to
    // remove is ignored. In the wrong-length case, 3 + 1 = 4 does not match 3. The other refused
    // cases state a length that would fit, so they have to fail for their own reason.
    const Case cases[] = {
        {"nothing", Json::array(), {}, 3, start},
        {"one changed keeps its place", Json::array({rec("b", 2)}), {}, 3,
         Json::array({rec("a", 1), rec("b", 2), rec("c", 1)})},
        {"new ones go to the end in turn", Json::array({rec("e", 1), rec("d", 1)}), {}, 5,
         Json::array({rec("a", 1), rec("b", 1), rec("c", 1), rec("e", 1), rec("d", 1)})},
        {"removed, changed and added at once", Json::array({rec("c", 3), rec("d", 1)}), {"a", "gone-already"}, 3,
         Json::array({rec("b", 1), rec("c", 3), rec("d", 1)})},
        {"all removed", Json::array(), {"a", "b", "c"}, 0, Json::array()},
        {"a length the result would not have", Json::array({rec("d", 1)}), {}, 3, std::nullopt},
        {"an element without an id", Json::array({Json{{"v", 1}}}), {}, 4, std::nullopt},
        {"an id put twice", Json::array({rec("d", 1), rec("d", 2)}), {}, 4, std::nullopt},
        {"an id put and removed", Json::array({rec("a", 2)}), {"a"}, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        tez::test::TempDir d;
        auto s = Store::open(d.path() / "files.json");
        ASSERT_TRUE(s.ok());
        (*s)->set("checkedOutFiles", start);
        const auto st = (*s)->patch_list("checkedOutFiles", c.upsert, c.remove, c.length);
        EXPECT_EQ(st.ok(), c.result.has_value()) << c.what;
        // A refused patch is compared with the starting list, so one that was applied halfway
        // before the error would fail here.
        EXPECT_EQ((*s)->get("checkedOutFiles").value, c.result.value_or(start)) << c.what;
    }

    // Only a list of elements with ids can be patched.
    tez::test::TempDir d;
    auto s = Store::open(d.path() / "files.json");
    ASSERT_TRUE(s.ok());
    // The result would have the stated length of 0, so it is the absent key that gets this
    // refused: a patch does not create a list.
    EXPECT_FALSE((*s)->patch_list("checkedOutFiles", Json::array(), {}, 0).ok()) << "absent key";
    (*s)->set("checkedOutFiles", Json::array({rec("a", 1), 7}));
    // The element 7 has no id. The patch is refused as a whole, although "a" on its own could have
    // been updated.
    EXPECT_FALSE((*s)->patch_list("checkedOutFiles", Json::array({rec("a", 2)}), {}, 2).ok());
    EXPECT_EQ((*s)->get("checkedOutFiles").value, Json::array({rec("a", 1), 7}));

    // What a patch leaves is what a save writes.
    (*s)->set("checkedOutFiles", start);
    // Changes "b" in place and drops "c", so 3 - 1 gives the stated length of 2.
    ASSERT_TRUE((*s)->patch_list("checkedOutFiles", Json::array({rec("b", 9)}), {"c"}, 2).ok());
    ASSERT_TRUE((*s)->save().ok());
    auto fresh = Store::open(d.path() / "files.json");
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ((*fresh)->get("checkedOutFiles").value, Json::array({rec("a", 1), rec("b", 9)}));
}
