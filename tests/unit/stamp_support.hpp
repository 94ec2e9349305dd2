#pragma once
// Stamps of files as the page reads them, and scenes that change a file
// behind its time.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fs/fs_ops.hpp"
#include "transfer_support.hpp"

namespace tez::test {

// The stamp of `p` as the page's stat gives it (a link followed).
inline fsops::Stamp stamp_now(const std::filesystem::path& p) {
    auto i = fsops::stat(p, true);
    EXPECT_TRUE(i.ok()) << (i.ok() ? "" : i.error());
    if (!i.ok()) return {};
    return fsops::Stamp{i->size, i->mtime_ns, i->ctime_ns, i->file_id};
}

// Waits until a change made now gets a later change time than `t`: where the
// file system stamps with a coarse clock, a change within the same tick would
// otherwise carry the same time. Bounded by the clock's step, not by a guess.
inline void wait_for_file_clock_past(const std::filesystem::path& dir, const timespec& t) {
    const auto probe = dir / ".clock-probe";
    for (;;) {
        write_file(probe, "x");
        struct stat st{};
        ASSERT_EQ(::stat(probe.c_str(), &st), 0);
        if (st.st_ctim.tv_sec > t.tv_sec || (st.st_ctim.tv_sec == t.tv_sec && st.st_ctim.tv_nsec > t.tv_nsec)) break;
    }
    std::filesystem::remove(probe);
}

}  // namespace tez::test
