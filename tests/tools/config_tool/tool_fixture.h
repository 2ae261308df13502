// Running the real ulka-config-tool as a subprocess against the simulated aircraft.
#ifndef ULKA_TESTS_CONFIG_TOOL_FIXTURE_H
#define ULKA_TESTS_CONFIG_TOOL_FIXTURE_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim/aircraft.h"
#include "sim/firewall_peer.h"

namespace tools_test {

struct ToolRun {
    int exitCode = -1;       // -1 when the process did not exit by itself
    int signal = 0;          // the signal that ended it, if any
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs `program` with the argument vector `argv` (argv[0] included) in `cwd`, collecting both
// streams; the process is killed when it outlives `timeout`.
ToolRun runProgram(const std::string &program, const std::vector<std::string> &argv, const std::string &cwd,
                   std::chrono::milliseconds timeout);

// The tool binary built beside the tests.
std::string toolPath();

// One log line of the tool, split into its head and its message, or a plain line.
struct Line {
    bool isLog = false;
    std::string tag;   // STATUS, ERRORLOG, DEBUG
    int level = 0;
    std::string func;
    std::string text;  // the message, or the whole plain line
};
std::vector<Line> splitLines(const std::string &out);
// "TAG func: text" for log lines, the line itself otherwise.
std::vector<std::string> describe(const std::string &out);

// True when `wanted` occurs in `lines` in this order, other lines allowed in between.
bool inOrder(const std::vector<std::string> &lines, const std::vector<std::string> &wanted);
size_t countOf(const std::vector<std::string> &lines, const std::string &line);

// The usage text the tool writes for the given program name.
std::string expectedUsage(const std::string &program);

// Requests of one command the aircraft received, one per sequence number (resends folded).
std::vector<KRO::ULKA::sim::Frame> requests(const KRO::ULKA::sim::Aircraft &aircraft,
                                            const KRO::ULKA::sim::CommandKey &key);
// Every copy of the requests of one command, resends included.
std::vector<KRO::ULKA::sim::Frame> copies(const KRO::ULKA::sim::Aircraft &aircraft,
                                          const KRO::ULKA::sim::CommandKey &key);
// Waits until at least n copies have arrived: the tool may have given up on its last try and
// ended while that try was still on its way to the aircraft's reader.
std::vector<KRO::ULKA::sim::Frame> waitCopies(const KRO::ULKA::sim::Aircraft &aircraft,
                                              const KRO::ULKA::sim::CommandKey &key, size_t n,
                                              std::chrono::milliseconds timeout);

// A scratch directory, removed with its content.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string &path() const { return m_path; }
    std::string write(const std::string &name, const std::string &content) const;

private:
    std::string m_path;
};

// A simulated aircraft on fresh pseudo-terminals with UserConfig.txt written for it.
struct SimBench {
    explicit SimBench(const KRO::ULKA::sim::Model &model, bool acm = true);
    ~SimBench();

    KRO::ULKA::sim::Aircraft aircraft;
    std::unique_ptr<KRO::ULKA::sim::FirewallPeer> firewall;  // a KX09's, so the start-up goes quickly
    ScratchDir dir;
    bool started = false;
    std::string error;

    // Runs the tool with the given arguments after the program name, in the scratch directory.
    ToolRun run(const std::vector<std::string> &args,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
};

}  // namespace tools_test

#endif
