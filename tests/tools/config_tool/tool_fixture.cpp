/*
 * Runs a program as a child process and turns what it prints, and what a simulated aircraft
 * received meanwhile, into values a test can compare. runProgram spawns the child, gathers both
 * output streams under one deadline, then reaps it; splitLines and describe cut the collected text
 * into comparable lines for inOrder and countOf. SimBench ties the pieces together: it starts the
 * aircraft, writes the user config into its scratch directory and runs the tool with that
 * directory as working directory. The frame helpers then filter what the aircraft recorded by
 * command key.
 */
#include "tools/config_tool/tool_fixture.h"

#include "support/log_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

extern char **environ;

namespace tools_test {

namespace {

using Clock = std::chrono::steady_clock;

// Does a single read of at most 4096 bytes, so it should be called only after poll reported the
// descriptor; anything left makes the next poll return at once. End of file or a real error closes
// the descriptor and sets it to -1, which is how the caller's loop learns that this stream is
// finished. EAGAIN and EINTR leave it open for another try.
void drain(int &fd, std::string &into) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

ToolRun runProgram(const std::string &program, const std::vector<std::string> &argv, const std::string &cwd,
                   std::chrono::milliseconds timeout) {
    ToolRun run;
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the new program. The dup2 copies on 1 and
    // 2 don't inherit that flag, so they are what the child writes to.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        run.err = "pipe failed";
        return run;
    }
    std::vector<char *> args;
    for (const auto &a : argv) {
        // The pointers refer into `argv`, which outlives the spawn call. The cast only satisfies
        // the char * signature.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    // The argument array has to end with a null pointer.
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in the child in the order added, so the directory changes there and the
    // test process keeps its own.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    // The parent's copies of the write ends are closed next, whether or not the spawn worked.
    // While one stayed open, the reads below would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // posix_spawn returns the error number as its result, hence rc rather than errno.
        run.err = std::string("spawn failed: ") + std::strerror(rc);
        return run;
    }

    int outFd = outPipe[0];
    int errFd = errPipe[0];
    const auto deadline = Clock::now() + timeout;
    // Runs until both streams have ended. Watching them together keeps a child from blocking on a
    // full stderr pipe while only stdout is being read.
    while (outFd >= 0 || errFd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2];
        int n = 0;
        if (outFd >= 0) {
            fds[n++] = {outFd, POLLIN, 0};
        }
        if (errFd >= 0) {
            fds[n++] = {errFd, POLLIN, 0};
        }
        // Waits in slices of at most 200 ms, then the deadline is checked again. With 60000 ms
        // left it waits up to 200, with 50 left up to 50.
        if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left < 200 ? left : 200)) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < n; ++i) {
            // Tests for any event rather than POLLIN alone: a closed write end may show up only as
            // a hang-up, and drain must still run to see end of file.
            if (fds[i].revents == 0) {
                continue;
            }
            // Once stdout has ended outFd is -1 and matches no polled descriptor, so a lone stderr
            // entry in slot 0 still reaches the else branch.
            if (fds[i].fd == outFd) {
                drain(outFd, run.out);
            } else {
                drain(errFd, run.err);
            }
        }
    }
    if (outFd >= 0) {
        ::close(outFd);
    }
    if (errFd >= 0) {
        ::close(errFd);
    }
    // The streams close at exit; the process itself is reaped within the same deadline.
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            break;
        }
        // Catches a child that closed both streams but kept running. The timedOut check prevents a
        // second kill when the loop above has already sent one; either way the loop goes on until
        // the child is reaped.
        if (Clock::now() > deadline && !run.timedOut) {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
        }
        ::usleep(10000);
    }
    // A child ended by a signal keeps exitCode at -1, so a killed run can't be mistaken for an
    // ordinary exit.
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    return run;
}

std::string toolPath() { return ULKA_CONFIG_TOOL_PATH; }

std::vector<Line> splitLines(const std::string &out) {
    std::vector<Line> lines;
    size_t start = 0;
    // A final newline adds no empty line, but blank lines in the middle are kept: "a\n\nb\n" gives
    // "a", "" and "b".
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes out.size()
        // and the loop stops.
        if (end == std::string::npos) {
            end = out.size();
        }
        std::string text = out.substr(start, end - start);
        Line line;
        ulka_test::logline::Head head;
        if (ulka_test::logline::parse(text, head)) {
            line.isLog = true;
            line.tag = head.tag;
            line.level = head.level;
            line.func = head.func;
            line.text = head.message;
        } else {
            line.text = text;
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> describe(const std::string &out) {
    std::vector<std::string> lines;
    for (const auto &l : splitLines(out)) {
        lines.push_back(l.isLog ? l.tag + " " + l.func + ": " + l.text : l.text);
    }
    return lines;
}

// Walks the lines once and advances through `wanted` on each match. One line satisfies one entry
// at most, so a text wanted twice must occur twice; an empty `wanted` is true.
bool inOrder(const std::vector<std::string> &lines, const std::vector<std::string> &wanted) {
    size_t w = 0;
    for (const auto &l : lines) {
        if (w < wanted.size() && l == wanted[w]) {
            ++w;
        }
    }
    return w == wanted.size();
}

size_t countOf(const std::vector<std::string> &lines, const std::string &line) {
    size_t n = 0;
    for (const auto &l : lines) {
        n += l == line ? 1 : 0;
    }
    return n;
}

std::string expectedUsage(const std::string &program) {
    return "Usage: " + program +
           " --usb-port <port_name> --config-file <file_name> <command> <action> <options>\n"
           "\t--help\t\t\t\tDisplay program commands and options\n"
           "\t--usb-port <port_name>\t\tUSB port supporting connection between KX07/KX09\n"
           "\t\t\t\t\tAdvanced Features channel and compute platform\n"
           "\t\t\t\t\tYou can set the port with \"acm_port : /dev/ttyACMx\" in your config-file.\n"
           "\t\t\t\t\tThis setting will cover the \"acm_port\" from the config-file(if exist).\n"
           "\t--config-file <file_name>\t\tUser configuration file\n"
           "\t--power-supply on/off\t\tSet power supply on the KX07 extension board\n"
           "\t--usb-connected-flight on/off\tEnable/disable USB connected flight on KX07.\n"
           "\t\t\t\t\tAfter ULKA 4.0, connected USB flight will be enabled automatically on \n"
           "\t\t\t\t\tinitialization for KX07.\n"
           "\t--simulation on/off\t\tEnable/disable KX07/KX09 Aircraft simulation\n"
           "\tSimulation Options:\n"
           "\t--latitude <latitude_value>\n"
           "\t--longitude <longitude_value>\n"
           "\n";
}

std::vector<KRO::ULKA::sim::Frame> copies(const KRO::ULKA::sim::Aircraft &aircraft,
                                          const KRO::ULKA::sim::CommandKey &key) {
    std::vector<KRO::ULKA::sim::Frame> out;
    auto match = KRO::ULKA::sim::requestOf(key);
    for (const auto &f : aircraft.received()) {
        if (match(f)) {
            out.push_back(f);
        }
    }
    return out;
}

std::vector<KRO::ULKA::sim::Frame> waitCopies(const KRO::ULKA::sim::Aircraft &aircraft,
                                              const KRO::ULKA::sim::CommandKey &key, size_t n,
                                              std::chrono::milliseconds timeout) {
    return aircraft.waitForCount(KRO::ULKA::sim::requestOf(key), n, timeout);
}

std::vector<KRO::ULKA::sim::Frame> requests(const KRO::ULKA::sim::Aircraft &aircraft,
                                            const KRO::ULKA::sim::CommandKey &key) {
    std::vector<KRO::ULKA::sim::Frame> out;
    for (const auto &f : copies(aircraft, key)) {
        // Compares with the last kept frame only, so copies of one request must be adjacent among
        // this key's frames: sequence numbers 5, 5, 6 give two requests.
        if (out.empty() || out.back().seq != f.seq) {
            out.push_back(f);
        }
    }
    return out;
}

ScratchDir::ScratchDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ulka-tool-XXXXXX";
    const char *made = ::mkdtemp(tmpl);
    m_path = made != nullptr ? made : "";
}

ScratchDir::~ScratchDir() {
    // An empty path means the directory was never created, so there is nothing to remove.
    if (!m_path.empty()) {
        std::string cmd = "rm -rf '" + m_path + "'";
        if (std::system(cmd.c_str()) != 0) {
            // Nothing to do: a scratch directory left behind is harmless.
        }
    }
}

std::string ScratchDir::write(const std::string &name, const std::string &content) const {
    std::string p = m_path + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

// The options are built by a lambda called on the spot because the aircraft takes them in its
// constructor. The scratch directory is a member too, so it exists before the body writes the
// config into it.
SimBench::SimBench(const KRO::ULKA::sim::Model &model, bool acm)
    : aircraft([&] {
          KRO::ULKA::sim::Aircraft::Options o;
          o.model = model;
          o.acm = acm;
          return o;
      }()) {
    // The config is written only after a successful start. If either step fails, `started` is
    // false and `error` is there for the test to print.
    started = aircraft.start(&error) && aircraft.writeUserConfig(dir.path(), nullptr, &error);
    if (started && acm && KRO::ULKA::sim::hasFirewall(model)) {
        firewall = std::make_unique<KRO::ULKA::sim::FirewallPeer>(aircraft, KRO::ULKA::sim::FirewallPeer::Options{});
    }
}

SimBench::~SimBench() {
    // The firewall peer was built on the aircraft, so it goes before the aircraft is stopped.
    firewall.reset();
    aircraft.stop();
}

ToolRun SimBench::run(const std::vector<std::string> &args, std::chrono::milliseconds timeout) const {
    // The tool path is passed twice: here as argv[0], and below as the program to execute.
    std::vector<std::string> argv{toolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(toolPath(), argv, dir.path(), timeout);
}

}  // namespace tools_test
