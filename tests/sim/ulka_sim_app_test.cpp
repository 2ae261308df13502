// The ulka-sim executable, run as a real subprocess.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/peer_fixture.h"
#include "ulka/ulka_version.h"

using namespace KRO::ULKA::sim;
using namespace sim_test;

namespace {

// Gives a test its own directory, so runs side by side do not share a UserConfig.txt. rmdir
// removes an empty directory only, so the destructor unlinks the configuration file first; when no
// such file was written, that unlink fails without effect.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/ulka-sim-app-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        unlink((path + "/UserConfig.txt").c_str());
        rmdir(path.c_str());
    }
    std::string path;
};

// Runs the executable from construction on, with its standard output and standard error in one
// pipe that readUntil() empties. The destructor kills and reaps a process that waitExit() has not
// reaped, so a test that stops at a failed assertion leaves none running.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int out[2];
        // With O_CLOEXEC the two pipe descriptors close at execv, while the dup2 copies at 1 and 2
        // stay open because dup2 does not pass the flag on.
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<char *> argv;
        // The program name goes in before the pointers are collected: an insert may move the
        // strings and would leave earlier pointers dangling.
        args.insert(args.begin(), ULKA_SIM_EXE);
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            execv(argv[0], argv.data());
            // Reached only when execv failed. _exit skips the stdio buffers and exit handlers
            // copied from the test process, and 127 differs from the codes 0 and 1 that the tests
            // expect.
            _exit(127);
        }
        // While the parent held a write end, read() would not report end of file after the program
        // ended.
        close(out[1]);
        m_out = out[0];
    }
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) {
            close(m_out);
        }
    }

    // Reads output until `marker` shows up or the time runs out; returns all output so far.
    std::string readUntil(const std::string &marker, std::chrono::milliseconds timeout) {
        // The deadline is fixed once and each poll gets the time left, so a steady trickle of
        // output cannot stretch the wait.
        const auto deadline = Clock::now() + timeout;
        // The search covers the text kept from earlier calls too, so a marker that was already
        // read returns at once.
        while (m_text.find(marker) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                break;
            }
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) {
                break;
            }
            char buf[512];
            const ssize_t n = read(m_out, buf, sizeof buf);
            // Zero means end of file: the program closed its output, usually by ending, and
            // waiting on would bring nothing.
            if (n <= 0) {
                break;
            }
            m_text.append(buf, static_cast<size_t>(n));
        }
        return m_text;
    }

    // Exit code, or -1 when the process did not end within the time.
    int waitExit(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                // Once reaped, the process id may be given to another process; -1 keeps the
                // destructor from killing that one.
                m_pid = -1;
                // Death by a signal maps above 128, for example SIGKILL (9) to 137, so it cannot
                // pass for an exit code of 0 or 1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    void signal(int sig) { kill(m_pid, sig); }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

// Returns the rest of the line after the first `key`: "device : " in "device : /dev/pts/7\n" gives
// "/dev/pts/7". A missing key gives an empty string, and a last line without a newline is taken to
// its end.
std::string valueAfter(const std::string &text, const std::string &key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + key.size();
    return text.substr(start, text.find('\n', start) - start);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(SimApp, ServesTheConfiguredModelUntilTerminated) {
    TempDir dir;
    Child child({"--model", "kx09", "--config-dir", dir.path});
    const std::string out = child.readUntil("serving until interrupted", 20000ms);
    ASSERT_NE(out.find("serving until interrupted"), std::string::npos) << out;
    EXPECT_NE(out.find("RQ253"), std::string::npos);
    const std::string device = valueAfter(out, "device : ");
    const std::string acm = valueAfter(out, "acm_port : ");
    // rfind from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(device.rfind("/dev/pts/", 0), 0u) << out;
    EXPECT_EQ(acm.rfind("/dev/pts/", 0), 0u) << out;
    // The file must name the same paths that were printed, since a program reading it has to reach
    // the same lines.
    EXPECT_EQ(readFile(dir.path + "/UserConfig.txt"),
              "device : " + device + "\nbaudrate : 921600\nacm_port : " + acm + "\n");

    Peer serial(Link::Serial, device);
    ASSERT_TRUE(serial.ok());
    ASSERT_TRUE(serial.write(sdkRequest(0x00, 0x00, {0x00}, 1, 2)));
    auto reply = serial.readFrame(10000ms);
    ASSERT_TRUE(reply);
    auto f = decode(Link::Serial, *reply);
    ASSERT_TRUE(f);
    const std::string text(f->data.begin(), f->data.end());
    EXPECT_NE(text.find("RQ253-03.04.01.20"), std::string::npos);

    Peer acmPeer(Link::Acm, acm);
    ASSERT_TRUE(acmPeer.ok());
    ASSERT_TRUE(acmPeer.write(fromHex("55 10 04 56 2a 03 01 00 40 03 1b 01 81 01 bb 59")));
    auto ack = acmPeer.readFrame(10000ms);
    ASSERT_TRUE(ack);
    // The whole frame is compared, so a change in a single byte of the acknowledgement fails here.
    EXPECT_EQ(hex(*ack), "55 0e 04 66 03 2a 01 00 80 03 1b 00 98 e6");

    child.signal(SIGTERM);
    // A SIGTERM that was not handled would show up as 128 + 15 = 143, so 0 proves an orderly stop.
    EXPECT_EQ(child.waitExit(10000ms), 0);
    // The pipe keeps what the program wrote before it ended, so its last line can still be read
    // after the exit.
    EXPECT_NE(child.readUntil("stopped by SIGTERM", 10000ms).find("stopped by SIGTERM"), std::string::npos);
}

TEST(SimApp, VerboseLogShowsEachFrameAndInterruptStops) {
    TempDir dir;
    Child child({"--verbose", "--no-acm", "--firmware", "3.2.36.6", "--config-dir", dir.path});
    const std::string out = child.readUntil("serving until interrupted", 20000ms);
    ASSERT_NE(out.find("firmware 3.2.36.6"), std::string::npos) << out;
    // With --no-acm the key must be missing from the printed text and from the file alike.
    EXPECT_EQ(out.find("acm_port"), std::string::npos);
    EXPECT_EQ(readFile(dir.path + "/UserConfig.txt").find("acm_port"), std::string::npos);

    Peer serial(Link::Serial, valueAfter(out, "device : "));
    ASSERT_TRUE(serial.ok());
    ASSERT_TRUE(serial.write(sdkRequest(0x01, 0x00, {0x01}, 3, 2)));
    ASSERT_TRUE(serial.readFrame(10000ms));
    // Waiting for the acknowledgement is enough for both checks, since the returned text holds all
    // output so far, the request's line included.
    const std::string log = child.readUntil("-> serial ack 01/00 seq 3 session 2", 10000ms);
    EXPECT_NE(log.find("<- serial request 01/00 seq 3 session 2 data 01"), std::string::npos) << log;
    EXPECT_NE(log.find("-> serial ack 01/00 seq 3 session 2 data 02 00"), std::string::npos) << log;

    child.signal(SIGINT);
    EXPECT_EQ(child.waitExit(10000ms), 0);
}

TEST(SimApp, BadOptionsEndWithExitCodeOne) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{"--help"}, 0},
        {{"--model", "kx05"}, 1},
        {{"--firmware", "3.2"}, 1},
        {{"--serial", "12345678901234567"}, 1},
        {{"--baudrate", "fast"}, 1},
        {{"--bogus"}, 1},
        {{"--config-dir", "/nonexistent-ulka-dir"}, 1},
    };
    for (const Case &c : cases) {
        // A process of its own for each case. One that accepted a bad option and went on serving
        // would make waitExit() return -1, which matches no expected code.
        Child child(c.args);
        EXPECT_EQ(child.waitExit(20000ms), c.code) << c.args[0];
    }
}

TEST(SimApp, VersionNamesTheSdkVersionAndStartsNothing) {
    TempDir dir;
    Child child({"--version", "--config-dir", dir.path});
    const std::string text = child.readUntil("\n", 20000ms);
    EXPECT_EQ(child.waitExit(20000ms), 0);
    EXPECT_EQ(text, std::string("ulka-sim ") + ULKA_VERSION_STRING + "\n");
    // access() fails when the file does not exist, which shows that no configuration was written.
    EXPECT_NE(access((dir.path + "/UserConfig.txt").c_str(), F_OK), 0);
}
