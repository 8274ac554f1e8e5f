// Whole-file replacement: the permission bits asked for, a stale leftover
// that cannot lend its own bits, and a failure that leaves the target alone.
#include "misc/file/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A fixed path: SetUp removes whatever an earlier run left there, then creates it afresh.
const fs::path kDir = "/tmp/file_replace_test";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Compares only the nine permission bits; a failed stat is reported and yields 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

class FileReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(kDir);
        fs::create_directories(kDir);
        // A known mask of 022 makes the expected modes fixed; TearDown puts the caller's mask
        // back.
        old_mask_ = umask(022);
    }
    void TearDown() override {
        umask(old_mask_);
        fs::remove_all(kDir);
    }

private:
    mode_t old_mask_ = 0;
};

TEST_F(FileReplaceTest, NewFileGetsTheModeAskedFor) {
    struct mode_case {
        mode_t mode;
        mode_t want;
    };
    // The mask applies to the mode asked for: 0666 & ~022 gives 0644, while 0644 and 0600 pass
    // unchanged.
    for (const mode_case& c : {mode_case{0644, 0644}, mode_case{0600, 0600}, mode_case{0666, 0644}}) {
        const fs::path path = kDir / ("f" + std::to_string(c.mode));
        ASSERT_EQ(write_file_replace(path, "one", c.mode), 0);
        EXPECT_EQ(read_file(path), "one");
        EXPECT_EQ(mode_of(path), c.want);
        // The new content is written under the ".new" name first, so a success must leave none
        // behind.
        EXPECT_FALSE(fs::exists(path.string() + ".new"));
    }
}

TEST_F(FileReplaceTest, StaleLeftoverDoesNotLendItsMode) {
    const fs::path path = kDir / "secret.json";
    {
        std::ofstream(path.string() + ".new") << "half a file";
    }
    // The leftover is world-writable, but the result must still be 0600: the bits come from the
    // mode argument, not the stale file.
    fs::permissions(path.string() + ".new", fs::perms(0666));
    std::ofstream(path) << "old";
    ASSERT_EQ(write_file_replace(path, "new", 0600), 0);
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(FileReplaceTest, FailureLeavesTheTargetAlone) {
    const fs::path path = kDir / "keep.txt";
    std::ofstream(path) << "old";
    // The new file cannot be made where a directory stands in its way.
    fs::create_directories(path.string() + ".new/blocker");
    EXPECT_EQ(write_file_replace(path, "new", 0644), -1);
    EXPECT_EQ(read_file(path), "old");
    // A missing directory: nothing is created.
    EXPECT_EQ(write_file_replace(kDir / "no" / "such.txt", "x", 0644), -1);
    // The -1 comes without creating the missing parent.
    EXPECT_FALSE(fs::exists(kDir / "no"));
}

}  // namespace
