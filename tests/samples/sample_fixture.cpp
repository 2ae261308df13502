/*
 * Starts a sample program in the bench's directory and turns what it printed, or what the aircraft
 * received, into values that tests can compare. The tests call runSample first and pass its
 * ToolRun to the text filters, while cameraCommands reads the aircraft's own record of frames.
 */
#include "samples/sample_fixture.h"

#include "sim/camera_service.h"

namespace samples_test {

std::string samplePath(const std::string &name) { return std::string(ULKA_SAMPLES_BIN_DIR) + "/ulka-sample-" + name; }

tools_test::ToolRun runSample(const tools_test::SimBench &bench, const std::string &name,
                            std::chrono::milliseconds timeout) {
    const std::string path = samplePath(name);
    // The configuration name is relative, so it resolves only because the program runs in the
    // bench's directory.
    return tools_test::runProgram(path, {path, "--config-file", "UserConfig.txt"}, bench.dir.path(), timeout);
}

std::vector<std::string> outLines(const tools_test::ToolRun &run) { return tools_test::describe(run.out); }

std::vector<std::string> messages(const tools_test::ToolRun &run, const std::string &tag) {
    std::vector<std::string> out;
    for (const auto &l : tools_test::splitLines(run.out)) {
        if (l.isLog && l.tag == tag) {
            out.push_back(l.text);
        }
    }
    return out;
}

std::vector<std::string> sampleErrors(const tools_test::ToolRun &run) {
    std::vector<std::string> out;
    for (const auto &l : tools_test::splitLines(run.out)) {
        if (l.isLog && l.tag == "STATUS" && l.func == "startSampleProgram" &&
            l.text == "The vehicle is up; the sample starts.") {
            // Drops the errors collected so far once the start-up has ended; without this line in
            // the output they are kept.
            out.clear();
        } else if (l.isLog && l.tag == "ERRORLOG") {
            out.push_back(l.text);
        }
    }
    return out;
}

std::set<uint8_t> cameraCommands(const KRO::ULKA::sim::Aircraft &aircraft) {
    namespace sim = KRO::ULKA::sim;
    std::set<uint8_t> ids;
    for (const auto &f : aircraft.received()) {
        // Acknowledgements are left out, and the set merges repeated requests.
        if (f.link == sim::Link::Acm && !f.ack && f.cmdSet == 0x02 && f.receiver == sim::cameraAddress(0)) {
            ids.insert(f.cmdId);
        }
    }
    return ids;
}

}  // namespace samples_test
