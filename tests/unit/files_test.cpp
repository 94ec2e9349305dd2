/*
 * Checks that read_rest appends what is left in a descriptor to a string or a byte vector,
 * returning 0 on success and the errno of a failed read. Both container types go through the same
 * sizes, with and without reserved capacity.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_dirs.hpp"
#include "transfer_support.hpp"
#include "util/files.hpp"

namespace {

// The period of 23 does not divide 65536, so a repeated or dropped block shows: the byte at 65536
// is 'a' + 9 = 'j', not 'a' again.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// Reading the whole file into a buffer, reserved for its size plus one or not
// at all, around the read step's size and across several steps.
TEST(ReadRest, ReadsEveryByteWithAndWithoutRoomReserved) {
    tez::test::TempDir d;
    for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
        const auto file = d.path() / ("f" + std::to_string(size));
        const std::string want = pattern(size);
        tez::test::write_file(file, want);
        for (const bool reserve : {false, true}) {
            tez::Fd a(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            std::string text;
            if (reserve) text.reserve(size + 1);
            ASSERT_EQ(tez::read_rest(a.get(), text), 0);
            EXPECT_EQ(text, want) << size << (reserve ? " reserved" : "");

            // A fresh descriptor, because the first one now stands at the end of the file.
            tez::Fd b(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            std::vector<std::uint8_t> bytes;
            if (reserve) bytes.reserve(size + 1);
            ASSERT_EQ(tez::read_rest(b.get(), bytes), 0);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want) << size << (reserve ? " reserved" : "");
        }
    }
}

TEST(ReadRest, AppendsToWhatIsThereAndGivesTheReadsErrno) {
    tez::test::TempDir d;
    tez::test::write_file(d.path() / "tail", "tail");
    tez::Fd f(::open((d.path() / "tail").c_str(), O_RDONLY | O_CLOEXEC));
    std::string text = "head ";
    ASSERT_EQ(tez::read_rest(f.get(), text), 0);
    EXPECT_EQ(text, "head tail");

    // A folder can be opened read-only but not read, so the failure comes from the read itself and
    // the text must stay as it was.
    tez::Fd dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string none = "kept";
    EXPECT_EQ(tez::read_rest(dir.get(), none), EISDIR);
    EXPECT_EQ(none, "kept");
}

}  // namespace
