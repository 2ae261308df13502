#include "samples/sample_fixture.h"

#include "sim/camera_service.h"

namespace sampletest {

std::string samplePath(const std::string &name) { return std::string(ULKA_SAMPLES_BIN_DIR) + "/ulka-sample-" + name; }

tooltest::ToolRun runSample(const tooltest::SimBench &bench, const std::string &name,
                            std::chrono::milliseconds timeout) {
    const std::string path = samplePath(name);
    return tooltest::runProgram(path, {path, "--config-file", "UserConfig.txt"}, bench.dir.path(), timeout);
}

std::vector<std::string> outLines(const tooltest::ToolRun &run) { return tooltest::describe(run.out); }

std::vector<std::string> messages(const tooltest::ToolRun &run, const std::string &tag) {
    std::vector<std::string> out;
    for (const auto &l : tooltest::splitLines(run.out)) {
        if (l.isLog && l.tag == tag) {
            out.push_back(l.text);
        }
    }
    return out;
}

std::vector<std::string> sampleErrors(const tooltest::ToolRun &run) {
    std::vector<std::string> out;
    for (const auto &l : tooltest::splitLines(run.out)) {
        if (l.isLog && l.tag == "STATUS" && l.func == "startSampleProgram" &&
            l.text == "The vehicle is up; the sample starts.") {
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
        if (f.link == sim::Link::Acm && !f.ack && f.cmdSet == 0x02 && f.receiver == sim::cameraAddress(0)) {
            ids.insert(f.cmdId);
        }
    }
    return ids;
}

}  // namespace sampletest
