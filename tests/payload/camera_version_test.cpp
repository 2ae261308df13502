// The camera module's version task, model names and lens data, against the simulated cameras.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "payload/camera_module.h"
#include "payload/payload_fixture.h"

using namespace payload_test;
using KRO::ULKA::CameraModule;
using KRO::ULKA::CameraVersionTexts;
using KRO::ULKA::kro_camera_len_para_push;
using KRO::ULKA::PAYLOAD_INDEX_0;
using KRO::ULKA::PAYLOAD_INDEX_1;
using KRO::ULKA::PAYLOAD_INDEX_2;
using namespace std::chrono_literals;

namespace {

// Selects the version polls in the simulator's log, and the same key sets their answers and
// faults. It holds no receiver, so the logged copies mix the polls of all positions and a test
// that needs one camera must filter by receiver.
const sim::CommandKey kPoll{sim::Link::Acm, 0x00, 0x01};

// Looks at the module's stored text every 10 ms until it equals model exactly, or gives up with
// false. The default of 3.5 s is longer than the 2 s between polls, so a changed answer still has
// time to arrive. It returns at once if the text already matches, so waiting for "UNKNOWN" means
// something only after another text was seen.
bool waitText(CameraModule &m, const std::string &model, std::chrono::milliseconds timeout = 3500ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m.getCameraVersion() != model) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Each test gets its own bench. Modules are locals of the test body and hold a pointer to
// bench.linker, so they are destroyed, and their tasks ended, before the bench goes.
class CameraVersionTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a bench
    // that did not start.
    void SetUp() override { ASSERT_TRUE(bench.start()); }
    // Reads the whole model, replaces one position and writes it back, so the cameras at the other
    // positions stay as they were.
    void setCamera(unsigned position, const std::string &model, std::array<uint8_t, 4> firmware) {
        sim::Model m = bench.aircraft.model();
        m.cameras[position] = sim::CameraInfo{model, firmware};
        bench.aircraft.setModel(m);
    }
    Bench bench;
};

// A reply of n bytes with the model text from byte 2 and the firmware bytes 22 to 25.
std::vector<uint8_t> versionReply(size_t n, const std::string &model, std::array<uint8_t, 4> bytes22to25) {
    // n must be at least 2, since n - 2 below is unsigned and would wrap. The zero fill also ends
    // the text: model is copied without a terminator, and anything beyond 20 characters runs into
    // bytes 22 to 25, which are written afterwards.
    std::vector<uint8_t> r(n, 0);
    std::memcpy(r.data() + 2, model.data(), std::min(model.size(), n - 2));
    for (size_t i = 0; i < 4 && 22 + i < n; ++i) r[22 + i] = bytes22to25[i];
    return r;
}

}  // namespace

// Each reply is a vector of exactly its own length, so a read past it is seen.
TEST(CameraVersionReply, ModelAndFirmwareTextsFromTheReplysBytes) {
    // 30 bytes with no zero after byte 1: twenty 'A' in bytes 2 to 21, four 0x01 in the firmware
    // bytes, then four more 'A'. The expected text is all 28 characters, as only a zero byte or
    // the reply's end stops it, not the firmware field.
    std::vector<uint8_t> unended(30, 'A');
    unended[0] = unended[1] = 0;
    for (size_t i = 22; i < 26; ++i) unended[i] = 1;
    std::vector<uint8_t> early = versionReply(26, "cam", {0, 0, 0, 3});
    std::memcpy(early.data() + 6, "tail", 4);  // after the zero byte: not part of the text
    struct Case {
        const char *name;
        std::vector<uint8_t> reply;
        std::string model, firmware;
    } cases[] = {
        {"code followed by letters", versionReply(26, "vk355-zoom", {0x04, 0x03, 0x02, 0x01}), "R11", "1.2.3.4"},
        {"code after other letters", versionReply(26, "abcLB07", {0x00, 0x00, 0x0A, 0xFF}), "Y40", "255.10.0.0"},
        {"third code", versionReply(26, "xTQ_V2", {1, 0, 0, 0}), "TQ8", "0.0.0.1"},
        {"first code of the list wins", versionReply(26, "LB07vk355", {0, 0, 0, 0}), "R11", "0.0.0.0"},
        {"unknown model kept", versionReply(26, "plain-cam", {0xFF, 0xFF, 0xFF, 0xFF}), "plain-cam",
         "255.255.255.255"},
        {"text ends at its zero byte", early, "cam", "3.0.0.0"},
        {"empty text", versionReply(26, "", {9, 0, 0, 0}), "", "0.0.0.9"},
        {"text with no zero byte stops at the reply's end", unended,
         std::string(20, 'A') + "\x01\x01\x01\x01" + std::string(4, 'A'), "1.1.1.1"},
        {"longer reply read the same", versionReply(1024, "vk355", {4, 3, 2, 1}), "R11", "1.2.3.4"},
    };
    for (const Case &c : cases) {
        // Fresh texts for each case, so a result left over from the case before cannot pass for
        // this one.
        CameraVersionTexts t;
        ASSERT_TRUE(KRO::ULKA::parseCameraVersionReply(c.reply.data(), c.reply.size(), t)) << c.name;
        EXPECT_EQ(t.model, c.model) << c.name;
        EXPECT_EQ(t.firmware, c.firmware) << c.name;
    }
}

TEST(CameraVersionReply, ReplyUnder26BytesIsRefusedAndTheTextsKept) {
    // Valid at its full 26 bytes, so the shortened copies below can be refused only for their
    // length.
    const std::vector<uint8_t> whole = versionReply(26, "vk355", {1, 2, 3, 4});
    for (size_t n : {0u, 1u, 2u, 3u, 22u, 25u}) {
        const std::vector<uint8_t> head(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        CameraVersionTexts t{"before", "1.1.1.1"};
        EXPECT_FALSE(KRO::ULKA::parseCameraVersionReply(head.data(), n, t)) << n;
        EXPECT_EQ(t.model, "before") << n;
        EXPECT_EQ(t.firmware, "1.1.1.1") << n;
    }
    CameraVersionTexts t{"before", "1.1.1.1"};
    // Here the length is sufficient, so it is the null pointer alone that must cause the refusal.
    EXPECT_FALSE(KRO::ULKA::parseCameraVersionReply(nullptr, 26, t));
    EXPECT_EQ(t.model, "before");
}

// The same name mapping as in the parser test, but through a real poll of the simulated camera.
// The camera is set before each module is made, so the module's first answer already carries the
// case's model.
TEST_F(CameraVersionTest, ModelCodesBecomeNames) {
    struct Case {
        std::string reported;
        std::string stored;
    } cases[] = {
        {"vk355-zoom", "R11"},
        {"abcLB07", "Y40"},
        {"xTQ_V2", "TQ8"},
        {"LB07vk355", "R11"},  // the first code of the list wins
        {"plain-cam", "plain-cam"},
    };
    for (const Case &c : cases) {
        setCamera(0, c.reported, {1, 0, 0, 0});
        CameraModule cam(&bench.linker, PAYLOAD_INDEX_0, "cam", false);
        EXPECT_TRUE(waitText(cam, c.stored)) << c.reported << " read as " << cam.getCameraVersion();
    }
}

TEST_F(CameraVersionTest, FirmwareTextFromBytes22To25) {
    struct Case {
        std::array<uint8_t, 4> firmware;  // a.b.c.d; byte 25 is a
        std::string text;
    } cases[] = {{{1, 2, 3, 4}, "1.2.3.4"}, {{255, 10, 0, 0}, "255.10.0.0"}};
    for (const Case &c : cases) {
        setCamera(0, "ulka-sim-cam", c.firmware);
        CameraModule cam(&bench.linker, PAYLOAD_INDEX_0, "cam", false);
        // The firmware text reads "UNKNOWN" until a reply has been used, so the model text is
        // awaited before it is compared.
        ASSERT_TRUE(waitText(cam, "ulka-sim-cam"));
        EXPECT_EQ(cam.getFirmwareVersion(), c.text);
    }
}

// Tests both sides of the length limit on one module, which also shows that an unused reply does
// not stop the polling: the 26-byte answer is picked up by a later poll.
TEST_F(CameraVersionTest, ReplyOf25BytesIsUnusedAnd26Used) {
    sim::Bytes reply(26, 0);
    std::memcpy(&reply[2], "edge", 4);
    reply[22] = 9;
    bench.aircraft.setAnswerData(kPoll, sim::Bytes(reply.begin(), reply.begin() + 25));
    CameraModule cam(&bench.linker, PAYLOAD_INDEX_0, "cam", false);
    bench.waitRequests(kPoll, 1, 2s);
    // The request has been seen, but its answer still has to travel and be handled. Without this
    // pause "UNKNOWN" could just mean that nothing had arrived yet.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cam.getCameraVersion(), "UNKNOWN");
    EXPECT_EQ(cam.getFirmwareVersion(), "UNKNOWN");
    bench.aircraft.setAnswerData(kPoll, reply);
    ASSERT_TRUE(waitText(cam, "edge"));
    EXPECT_EQ(cam.getFirmwareVersion(), "0.0.0.9");
}

TEST_F(CameraVersionTest, ModelTextStopsAtTheReplysEnd) {
    sim::Bytes reply(30, 'A');
    reply[0] = reply[1] = 0;
    for (size_t i = 22; i < 26; ++i) reply[i] = 1;
    bench.aircraft.setAnswerData(kPoll, reply);
    CameraModule cam(&bench.linker, PAYLOAD_INDEX_0, "cam", false);
    ASSERT_TRUE(waitText(cam, std::string(20, 'A') + "\x01\x01\x01\x01" + std::string(4, 'A')));
}

// The three positions are polled at receivers 1, 65 and 129, a step of 64. The third keeps
// "UNKNOWN" although it is polled, so one camera's answer must not reach another's module.
TEST_F(CameraVersionTest, EachPositionPollsItsOwnCamera) {
    CameraModule a(&bench.linker, PAYLOAD_INDEX_0, "a", false);
    CameraModule b(&bench.linker, PAYLOAD_INDEX_1, "b", false);
    CameraModule c(&bench.linker, PAYLOAD_INDEX_2, "c", false);
    EXPECT_TRUE(waitText(a, "ulka-sim-cam"));
    EXPECT_TRUE(waitText(b, "R11"));
    EXPECT_EQ(b.getFirmwareVersion(), "2.0.10.255");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(c.getCameraVersion(), "UNKNOWN");
    std::set<uint8_t> polled;
    // The set drops repeated polls, leaving just the question of which receivers were addressed.
    for (const sim::Frame &f : bench.copies(kPoll)) polled.insert(f.receiver);
    EXPECT_TRUE(polled.count(1) && polled.count(65) && polled.count(129));
}

TEST_F(CameraVersionTest, SilentCameraReadsUnknownAgain) {
    CameraModule cam(&bench.linker, PAYLOAD_INDEX_0, "cam", false);
    // A new module also reads "UNKNOWN", so a real text must be seen first for the later change to
    // prove anything.
    ASSERT_TRUE(waitText(cam, "ulka-sim-cam"));
    sim::Faults silent;
    silent.silent = true;
    bench.aircraft.setFaults(kPoll, silent);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitText(cam, "UNKNOWN", 4s));
    // The change may take the rest of one 2 s sleep plus the tries of the failing poll, and must
    // still come within 3.5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
    EXPECT_EQ(cam.getFirmwareVersion(), "UNKNOWN");
}

TEST_F(CameraVersionTest, PollsEveryTwoSeconds) {
    CameraModule cam(&bench.linker, PAYLOAD_INDEX_0, "cam", false);
    auto polls = bench.waitRequests(kPoll, 1, 10s);
    ASSERT_FALSE(polls.empty());
    // Drops the polls logged so far, so the gap is measured between two later ones.
    bench.clearLog();
    auto more = bench.waitRequests(kPoll, 2, 20s);
    std::vector<sim::Frame> mine;
    for (auto &f : more)
        if (f.receiver == 1) mine.push_back(f);
    ASSERT_GE(mine.size(), 2u);
    // The task sleeps after each answered poll, and the aircraft answers a poll only once it
    // has it, so no late stamp brings two polls closer; a late one only moves them apart.
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(mine[1].at - mine[0].at).count();
    EXPECT_GE(gap, 2000 - 150);
    // With 2000 ms between polls the accepted gap is 1850 to 5300 ms.
    EXPECT_LE(gap, 2 * (2000 + 150) + 1000);  // room for a busy machine
}

// The task is stopped between polls, never in the middle of one: destroying the module while
// a poll waits for a silent camera ends within the poll's own tries and joins the task.
TEST_F(CameraVersionTest, StopsWhileAPollIsOutstanding) {
    sim::Faults silent;
    silent.silent = true;
    bench.aircraft.setFaults(kPoll, silent);
    auto cam = std::make_unique<CameraModule>(&bench.linker, PAYLOAD_INDEX_0, "cam", true);
    std::atomic<bool> stop{false};
    // Reads both texts without pause while the task may write them, to exercise their locking. It
    // uses cam, so it has to be joined before cam.reset().
    std::thread reader([&] {
        while (!stop) {
            (void)cam->getCameraVersion();
            (void)cam->getFirmwareVersion();
        }
    });
    ASSERT_FALSE(bench.waitRequests(kPoll, 1, 1s).empty());
    std::this_thread::sleep_for(100ms);
    stop = true;
    reader.join();
    auto start = std::chrono::steady_clock::now();
    cam.reset();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 2000);
    const size_t polls = bench.copies(kPoll).size();
    // Longer than the 2 s period, so a task that outlived its module would have added at least one
    // poll to the count.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(bench.copies(kPoll).size(), polls) << "no poll after the module is gone";
}

TEST_F(CameraVersionTest, LensDataIsStoredWholeWithItsTime) {
    CameraModule plain(&bench.linker, PAYLOAD_INDEX_0, "plain", false);
    CameraModule r11(&bench.linker, PAYLOAD_INDEX_1, "r11", false);
    auto none = plain.getLensInfo();
    EXPECT_EQ(none.updateTimeStamp, 0u);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&none.data);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof none.data, [](uint8_t b) { return b == 0; }));

    // How lens data is stored depends on the model, so both models must be known before the
    // pushes: the same 100 is stored as 237 by the R11 module and unchanged by the other.
    ASSERT_TRUE(waitText(r11, "R11"));
    ASSERT_TRUE(waitText(plain, "ulka-sim-cam"));
    kro_camera_len_para_push push{};
    push.min_focus_length = 100;
    push.current_focus_length = 300;
    // Uses both bytes and the top bit, so a value cut to 8 bits or read as signed would show.
    push.target_focus_length = 0xBEEF;
    r11.updateLensInfo(push);
    plain.updateLensInfo(push);
    EXPECT_EQ(static_cast<int>(r11.getLensInfo().data.min_focus_length), 237);
    EXPECT_EQ(static_cast<int>(plain.getLensInfo().data.min_focus_length), 100);
    EXPECT_EQ(static_cast<int>(plain.getLensInfo().data.target_focus_length), 0xBEEF);
    uint32_t now = 0;
    UlkaOsal_GetTimeMs(&now);
    // Unsigned subtraction stays correct even if the millisecond counter wraps between the two
    // readings.
    EXPECT_LE(now - plain.getLensInfo().updateTimeStamp, 50u);
}
