/*
 * Checks the configuration file that writeUserConfig() leaves in a directory: its exact text, its
 * permissions, and the cases it refuses. Each writing test uses a temporary directory and reads
 * the result back from disk; the refusals are checked through the return value and the error text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/user_config.h"

using namespace KRO::ULKA::sim;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file fails the comparisons
// below.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/ulka-sim-cfg-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Both names used here must go before rmdir can succeed. unlink on a symbolic link removes the
    // link, not its target.
    ~TempDir() {
        unlink((path + "/UserConfig.txt").c_str());
        unlink((path + "/other.txt").c_str());
        rmdir(path.c_str());
    }
    std::string path;
};

}  // namespace

TEST(SimUserConfig, NamesBothLinesInTheRecommendedForm) {
    TempDir dir;
    UserConfig cfg{"/dev/pts/7", 921600, "/dev/pts/8"};
    std::string written;
    ASSERT_TRUE(writeUserConfig(dir.path, cfg, &written, nullptr));
    EXPECT_EQ(written, dir.path + "/UserConfig.txt");
    EXPECT_EQ(readFile(written), "device : /dev/pts/7\nbaudrate : 921600\nacm_port : /dev/pts/8\n");
    struct stat st;
    ASSERT_EQ(stat(written.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SimUserConfig, WithoutTheAcmLineOnlyTheRequiredKeys) {
    TempDir dir;
    UserConfig cfg{"/dev/pts/12", 115200, ""};
    std::string written;
    ASSERT_TRUE(writeUserConfig(dir.path, cfg, &written, nullptr));
    EXPECT_EQ(readFile(written), "device : /dev/pts/12\nbaudrate : 115200\n");
}

TEST(SimUserConfig, RefusesPathsTheToolCannotHold) {
    TempDir dir;
    std::string error;
    UserConfig longDevice{"/dev/pts/123456789012", 921600, ""};  // 21 characters
    EXPECT_FALSE(writeUserConfig(dir.path, longDevice, nullptr, &error));
    EXPECT_FALSE(error.empty());
    // Nine characters of "/dev/pts/" and ten digits make 19, which must be accepted for both
    // lines.
    UserConfig nineteen{"/dev/pts/1234567890", 921600, "/dev/pts/1234567891"};
    EXPECT_TRUE(writeUserConfig(dir.path, nineteen, nullptr, nullptr));
}

TEST(SimUserConfig, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
    TempDir dir;
    const std::string other = dir.path + "/other.txt";
    { std::ofstream(other) << "keep me\n"; }
    ASSERT_EQ(symlink(other.c_str(), (dir.path + "/UserConfig.txt").c_str()), 0);
    ASSERT_TRUE(writeUserConfig(dir.path, UserConfig{"/dev/pts/3", 921600, ""}, nullptr, nullptr));
    // The old target keeps its text while the configuration path reads back the new one, so the
    // link itself was replaced.
    EXPECT_EQ(readFile(other), "keep me\n");
    EXPECT_EQ(readFile(dir.path + "/UserConfig.txt"), "device : /dev/pts/3\nbaudrate : 921600\n");
}

TEST(SimUserConfig, MissingDirectoryIsReported) {
    std::string error;
    EXPECT_FALSE(writeUserConfig("/nonexistent-ulka-dir", UserConfig{"/dev/pts/3", 921600, ""}, nullptr, &error));
    EXPECT_NE(error.find("/nonexistent-ulka-dir"), std::string::npos);
}
