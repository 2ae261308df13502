/*
 * Checks how KRO_Environment reads its configuration file. Most tests write a file into a
 * temporary directory, construct the object from its path and compare the getters and the exact
 * text on stdout. The constructor does both the reading and the printing, so the capture has to
 * start before it. A device and a baud rate are required; a missing acm_port only adds a notice,
 * while one that is too long makes the result fail. The last tests cover the helpers that find a
 * file and decide whether it is a readable regular one.
 */
#include "platform/linux/kro_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

using KRO::ULKA::KRO_Environment;

namespace {

const std::string kOk = "User Configuration read successfully. \n\n";
// Has to stay above kBad and kNoAcm, which copy it while they are being initialised: strings in
// one file are built in the order they are written.
const std::string kFormat =
    "Recommended format of UserConfig.txt :\n"
    "device : /dev/ttyUSBx\n"
    "baudrate : 921600\n"
    "acm_port : /dev/ttyACMx\n"
    "\n";
const std::string kBad = "There's an error with your UserConfig.txt file.\n" + kFormat;
// Follows kOk or kBad in the output whenever no ACM path was accepted.
const std::string kNoAcm =
    "Cannot get ACM device name !!! Some of these ULKA APIs will be not supported :\n"
    "   GimbalManager APIs\n"
    "   CameraManager APIs\n"
    "   Advance sensing APIs\n" +
    kFormat;
const std::string kNotOpened =
    "User config file could not be opened. Make sure your filepath is correct\n"
    "and have sufficient permissions.\n";

// Owns a new directory and removes it with all its contents when the test or loop pass ends.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/ulka-env-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &path() const { return path_; }
    std::string write(const std::string &name, const std::string &content) const {
        std::string p = path_ + "/" + name;
        // The unnamed stream is closed at the end of the statement, so the content is in the file
        // before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::string path_;
};

// The file content together with all that is expected from it. Values that could be read are
// expected even where result is false.
struct ParseCase {
    const char *name;
    std::string content;
    bool result;
    std::string device;
    unsigned baudrate;
    std::string acm;
    std::string out;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

}  // namespace

TEST(UserConfig, ParsesEachLineByTheKeyColonValueRule) {
    const std::string full = "device : /dev/ttyUSB0\nbaudrate : 921600\nacm_port : /dev/ttyACM0\n";
    // The limits come in pairs. "/dev/" plus 14 letters makes 19 characters and is accepted, while
    // 15 letters make 20 and are refused. 2147483647 is the largest rate taken, and one more reads
    // as 0 and fails. A number may be followed by letters, so 9600baud gives 9600. For a repeated
    // key the later value wins, unless it has none. The line with 1023 x characters before
    // acm_port shows that a long line is not cut into pieces that could pass for new lines.
    const ParseCase cases[] = {
        {"complete", full, true, "/dev/ttyUSB0", 921600, "/dev/ttyACM0", kOk},
        {"no blanks around the colon", "device:/dev/ttyUSB0\nbaudrate:921600\n", true, "/dev/ttyUSB0", 921600,
         "", kOk + kNoAcm},
        {"tabs around the colon", "device\t:\t/dev/ttyS1\nbaudrate\t: 115200\nacm_port:\t/dev/ttyACM3\n", true,
         "/dev/ttyS1", 115200, "/dev/ttyACM3", kOk},
        {"key not at the start of its line", "  device : /dev/ttyUSB0\nbaudrate : 921600\nacm_port : /dev/a\n",
         false, "", 921600, "/dev/a", kBad},
        {"upper-case key", "Device : /dev/ttyUSB0\nbaudrate : 921600\nacm_port : /dev/a\n", false, "", 921600,
         "/dev/a", kBad},
        {"baud rate without a value", "device : /dev/ttyUSB0\nbaudrate :\nacm_port : /dev/a\n", false,
         "/dev/ttyUSB0", 0, "/dev/a", kBad},
        {"baud rate that is not a number", "device : /dev/ttyUSB0\nbaudrate : fast\nacm_port : /dev/a\n", false,
         "/dev/ttyUSB0", 0, "/dev/a", kBad},
        {"baud rate with trailing letters", "device : /dev/ttyUSB0\nbaudrate : 9600baud\n", true,
         "/dev/ttyUSB0", 9600, "", kOk + kNoAcm},
        {"baud rate with a plus sign", "device : /dev/ttyUSB0\nbaudrate : +57600\n", true, "/dev/ttyUSB0",
         57600, "", kOk + kNoAcm},
        {"largest baud rate", "device : /dev/ttyUSB0\nbaudrate : 2147483647\n", true, "/dev/ttyUSB0",
         2147483647u, "", kOk + kNoAcm},
        {"baud rate beyond the conversion", "device : /dev/ttyUSB0\nbaudrate : 2147483648\n", false,
         "/dev/ttyUSB0", 0, "", kBad + kNoAcm},
        {"baud rate of many digits", "device : /dev/ttyUSB0\nbaudrate : 99999999999999999999999\n", false,
         "/dev/ttyUSB0", 0, "", kBad + kNoAcm},
        {"negative baud rate", "device : /dev/ttyUSB0\nbaudrate : -9600\n", false, "/dev/ttyUSB0", 0, "",
         kBad + kNoAcm},
        {"value followed by other text", "device : /dev/ttyUSB0 the FC port\nbaudrate : 921600 fast\n", true,
         "/dev/ttyUSB0", 921600, "", kOk + kNoAcm},
        {"key given twice takes the later value",
         "device : /dev/ttyUSB0\ndevice : /dev/ttyUSB1\nbaudrate : 9600\nbaudrate : 230400\n", true,
         "/dev/ttyUSB1", 230400, "", kOk + kNoAcm},
        {"a later key without a value keeps the earlier one", "device : /dev/ttyUSB0\ndevice :\nbaudrate : 9600\n",
         true, "/dev/ttyUSB0", 9600, "", kOk + kNoAcm},
        {"other lines and keys are ignored",
         "# companion computer\n\nmode : fast\ndevice : /dev/ttyUSB0\n\nbaudrate : 9600\ndevice_acm : /dev/x\n",
         true, "/dev/ttyUSB0", 9600, "", kOk + kNoAcm},
        {"carriage returns end the values", "device : /dev/ttyUSB0\r\nbaudrate : 921600\r\nacm_port : /dev/b\r\n",
         true, "/dev/ttyUSB0", 921600, "/dev/b", kOk},
        {"last line without a line end", "device : /dev/ttyUSB0\nbaudrate : 921600", true, "/dev/ttyUSB0",
         921600, "", kOk + kNoAcm},
        {"empty file", "", false, "", 0, "", kBad + kNoAcm},
        {"device path of 19 characters", "device : /dev/" + repeat('u', 14) + "\nbaudrate : 9600\n", true,
         "/dev/" + repeat('u', 14), 9600, "", kOk + kNoAcm},
        {"device path of 20 characters is refused", "device : /dev/" + repeat('u', 15) + "\nbaudrate : 9600\n",
         false, "", 9600, "", kBad + kNoAcm},
        {"ACM path of 20 characters is refused",
         "device : /dev/ttyUSB0\nbaudrate : 9600\nacm_port : /dev/" + repeat('a', 15) + "\n", false,
         "/dev/ttyUSB0", 9600, "", kBad + kNoAcm},
        {"ACM path of 19 characters", "device : /dev/ttyUSB0\nbaudrate : 9600\nacm_port : /dev/" + repeat('a', 14) + "\n",
         true, "/dev/ttyUSB0", 9600, "/dev/" + repeat('a', 14), kOk},
        {"tail of a long line is not a line of its own",
         "device : /dev/ttyUSB0\nbaudrate : 9600\n" + repeat('x', 1023) + "acm_port : /dev/ttyACM9\n", true,
         "/dev/ttyUSB0", 9600, "", kOk + kNoAcm},
        {"long line keeps its value", "device : /dev/ttyUSB0" + repeat(' ', 3000) + "x\nbaudrate : 9600\n", true,
         "/dev/ttyUSB0", 9600, "", kOk + kNoAcm},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a directory of its own, so no file is left over from the case before.
        TempDir dir;
        std::string path = dir.write("UserConfig.txt", c.content);
        testing::internal::CaptureStdout();
        KRO_Environment env(path);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(env.getConfigResult(), c.result);
        EXPECT_EQ(env.getDevice(), c.device);
        EXPECT_EQ(env.getBaudrate(), c.baudrate);
        EXPECT_EQ(env.getDeviceAcm(), c.acm);
        EXPECT_EQ(out, c.out);
        // Fixed, whatever baud rate the file gives.
        EXPECT_EQ(env.getACMDefaultBaudrate(), 921600u);
    }
}

TEST(UserConfig, MissingFileIsReportedAndFails) {
    TempDir dir;
    testing::internal::CaptureStdout();
    KRO_Environment env(dir.path() + "/nothing.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kNotOpened);
    EXPECT_FALSE(env.getConfigResult());
}

TEST(UserConfig, DirectoryIsNotAConfigurationFile) {
    TempDir dir;
    // Linux lets a directory be opened for reading, so a successful open alone would not rule it
    // out.
    ASSERT_EQ(::mkdir((dir.path() + "/cfg.txt").c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    KRO_Environment env(dir.path() + "/cfg.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kNotOpened);
    EXPECT_FALSE(env.getConfigResult());
}

TEST(UserConfig, UnreadableFileIsReportedAndFails) {
    // The permission bits do not hold root back, so the file would be read and the test would
    // prove nothing.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    TempDir dir;
    std::string path = dir.write("UserConfig.txt", "device : /dev/ttyUSB0\nbaudrate : 9600\n");
    // The content is valid, so the missing permission is the only reason left to fail. The
    // directory can still be cleaned up, since removing a file needs rights on the directory and
    // not on the file.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    testing::internal::CaptureStdout();
    KRO_Environment env(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kNotOpened);
    EXPECT_FALSE(env.getConfigResult());
}

TEST(UserConfig, SettersReplaceAcmDeviceAndSampleCase) {
    TempDir dir;
    std::string path = dir.write("UserConfig.txt", "device : /dev/ttyUSB0\nbaudrate : 9600\nacm_port : /dev/ttyACM0\n");
    // Only keeps the constructor's text out of the test output; what was captured is dropped.
    testing::internal::CaptureStdout();
    KRO_Environment env(path);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(env.getSampleCase(), "");
    env.setDeviceAcm("/dev/ttyACM1");
    env.setSampleCase("a");
    EXPECT_EQ(env.getDeviceAcm(), "/dev/ttyACM1");
    EXPECT_EQ(env.getSampleCase(), "a");
}

TEST(UserConfig, FindFileLooksInTheCurrentDirectory) {
    TempDir dir;
    dir.write("UserConfig.txt", "device : /dev/ttyUSB0\n");
    ASSERT_EQ(::mkdir((dir.path() + "/sub.txt").c_str(), 0755), 0);
    // findFile is given bare names here, so the process has to be inside the directory first.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::string cwd;
    // The expected path is built from what the system reports, which can differ from dir.path()
    // when /tmp is a symbolic link.
    ASSERT_TRUE(KRO::ULKA::currentDirectory(cwd));
    EXPECT_EQ(KRO_Environment::findFile("UserConfig.txt"), cwd + "/UserConfig.txt");
    EXPECT_EQ(KRO_Environment::findFile("Other.txt"), "");
    // The name exists but belongs to a directory, so the answer is the same empty string as for a
    // missing file.
    EXPECT_EQ(KRO_Environment::findFile("sub.txt"), "");
}

TEST(UserConfig, DeviceNodesAreNeverTakenForFiles) {
    EXPECT_FALSE(KRO::ULKA::isReadableRegularFile("/dev/null"));
    EXPECT_FALSE(KRO::ULKA::isReadableRegularFile("/dev/tty"));
    EXPECT_FALSE(KRO::ULKA::isReadableRegularFile(""));
    TempDir dir;
    // Shows that the function does not simply refuse everything.
    EXPECT_TRUE(KRO::ULKA::isReadableRegularFile(dir.write("a.txt", "x")));
}
