// The media download end to end: the simulated camera answers on a real USB ACM line (a
// pseudo-terminal) and streams through the scripted USB bulk table into the link's bulk task.
#include "payload/file_mgr.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/linker.h"
#include "link/link_env.h"
#include "payload/camera_manager.h"
#include "payload/internal/file_mgr_impl.h"
#include "sim/aircraft.h"
#include "sim/media_service.h"
#include "ulka/ulka.h"
#include "link/usb_fake.h"
#include "support/sim_bench.h"
#include "support/watchdog.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;
namespace simns = KRO::ULKA::sim;
using Bytes = std::vector<uint8_t>;

namespace {

// SetUp opens the bulk channel on this endpoint and the bench pushes the camera's data into it, so
// both must use the same value.
constexpr uint16_t kEpIn = 0x84;
// These codes sit in the low five bits of a message's second byte and the task in the top three.
// An abort of the file task is therefore 1 << 5 | 4 = 0x24.
constexpr uint8_t kFuncAck = 2, kFuncAbort = 4;
constexpr uint8_t kTaskList = 0, kTaskFile = 1;

// The same seed gives the same bytes, so a test can build the expected content a second time
// instead of keeping it.
Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// A missing file reads as empty, just like an empty one, so tests that expect no file look at the
// directory instead.
Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Leaves out the two dot entries. A directory that can't be opened gives an empty list, and names
// come in readdir's order, so comparisons of whole lists are made where one name is expected or
// nothing changed in between.
std::vector<std::string> dirEntries(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        }
        closedir(d);
    }
    return out;
}

// Results of the callbacks, counted: each task reports exactly once.
struct Outcome {
    // Guards result and package while a callback writes them. The tests read both without the lock
    // once wait() has seen the count, which is raised after the writes.
    std::mutex mu;
    std::atomic<int> calls{0};
    E_UlkaStat result = ULKA_STAT_OK;
    FilePackage package{FileType::UNKNOWN, {}};

    static void onList(E_UlkaStat r, FilePackage p, void *self) {
        auto *o = static_cast<Outcome *>(self);
        {
            std::lock_guard<std::mutex> lock(o->mu);
            o->result = r;
            o->package = p;
        }
        o->calls++;  // last: a waiter may drop the record once it sees the count
    }
    static void onFile(E_UlkaStat r, void *self) {
        auto *o = static_cast<Outcome *>(self);
        {
            std::lock_guard<std::mutex> lock(o->mu);
            o->result = r;
        }
        o->calls++;
    }
    // Returns as soon as one report has come. Whether there was a second one has to be checked
    // afterwards, through calls.
    bool wait(int ms) {
        return ulka_test::WaitFor([this] { return calls.load() > 0; }, ms);
    }
};

// The shared bench with the aircraft's media service, which streams into the scripted USB table
// at epIn and goes only after the aircraft stopped. The host tables are the caller's: they keep
// the link core's lines.
class MediaBench : public ulka_test::SimBench {
public:
    // The tables setting is overwritten whatever the caller passed. The parameter hides the member
    // of the same name, hence the explicit this.
    MediaBench(ulka_test::SimBenchOptions options, uint16_t epIn) : SimBench(options), epIn_(epIn) {
        this->options.tables = 0;
    }
    // Members are destroyed before the base class, so leaving the stop to the base destructor
    // would take the media service away from a running aircraft.
    ~MediaBench() override { stop(); }

    // reset() builds the new service before it destroys the old one, and the old one's end also
    // removes the answer the new one has just installed. A test that serves a second time
    // therefore empties media first.
    void serve(std::vector<simns::MediaEntry> files, simns::MediaFaults faults = {}) {
        const uint16_t ep = epIn_;
        media.reset(new simns::MediaService(aircraft, [ep](const Bytes &f) { ulka_test::FakeUsbPush(ep, f); }));
        media->setFiles(std::move(files));
        media->setFaults(faults);
    }

    std::unique_ptr<simns::MediaService> media;
    // Served from before the link starts, when set.
    std::optional<std::vector<simns::MediaEntry>> filesAtStart;

protected:
    // Called from within start(), so filesAtStart has to be set before that; setting it later has
    // no effect.
    void aircraftStarted() override {
        if (filesAtStart) serve(*filesAtStart);
    }

private:
    uint16_t epIn_;
};

// The USB ACM line alone and no Vehicle: the media manager is built on the link.
ulka_test::SimBenchOptions acmOnly() {
    ulka_test::SimBenchOptions o;
    o.serialLine = false;
    o.withVehicle = false;
    return o;
}

// Joins a simulated camera, the scripted USB bulk table and a FileMgr on one link. Requests travel
// over the serial line to the aircraft, the media service answers through the bulk endpoint, and
// the link's bulk task passes the frames to the manager. Tests can also skip the camera's stream
// and hand frames in through feed().
class MediaDownload : public ::testing::Test {
protected:
    void SetUp() override {
        ulka_test::RegisterHostTables();
        ulka_test::InstallFakeUsb();
        ASSERT_TRUE(bench.start());
        // The fake USB table has to be installed before this, so that the channel opens on the
        // scripted endpoint and not on real hardware.
        ASSERT_TRUE(linker.addUSBBulkChannel(0x001F, 0x2CA3, 0, kEpIn, 0x03, USB_BULK_ADVANCED_SENSING_CHANNEL_ID));
        ASSERT_TRUE(linker.createAdvancedSensingTask());
        char tmpl[] = "/tmp/ulka-media-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Built last, on a link whose bulk task already runs.
        mgr.reset(new FileMgr(&linker));
    }
    // Takes things down against the flow of data: first the manager, then the source of the data,
    // then the bulk task and the link. The directory comes last because rmdir needs it empty, and
    // a manager still alive could hold a temporary file in it.
    void TearDown() override {
        mgr.reset();
        media.reset();
        linker.destroyAdvancedSensingTask();
        bench.stop();
        for (const std::string &e : dirEntries(dir)) unlink((dir + "/" + e).c_str());
        rmdir(dir.c_str());
    }

    void serve(std::vector<simns::MediaEntry> files, simns::MediaFaults faults = {}) {
        bench.serve(std::move(files), faults);
    }

    // Hands a bulk frame to the manager's download handler, as the bulk task does.
    E_UlkaStat feed(const Bytes &payload) {
        T_CmdInfo info{};
        info.dataLen = static_cast<uint32_t>(payload.size());
        return FileMgrImpl::downloadFileAckCB(nullptr, &info, payload.data(), mgr->impl);
    }

    // Picks out what the camera received from the manager by function and task, in the order
    // received. Function 0 is the request that starts a task.
    std::vector<Bytes> sentMessages(uint8_t func, uint8_t task) {
        std::vector<Bytes> out;
        for (const Bytes &m : media->messages()) {
            if ((m[1] & 0x1F) == func && (m[1] >> 5) == task) out.push_back(m);
        }
        return out;
    }

    // The references below are bound to this bench, so it must be declared before them. The
    // manager is declared after it and is thus destroyed first if SetUp ends early.
    MediaBench bench{acmOnly(), kEpIn};
    simns::Aircraft &aircraft = bench.aircraft;
    Linker &linker = bench.linker;
    std::unique_ptr<simns::MediaService> &media = bench.media;
    std::unique_ptr<FileMgr> mgr;
    std::string dir;
};

// The creation time matches the name 20210304050608 that the R11 rule makes of it.
simns::MediaEntry jpeg(uint32_t index, size_t size, unsigned seed) {
    simns::MediaEntry e;
    e.index = index;
    e.type = 0;
    e.createTime = simns::dosTime(2021, 3, 4, 5, 6, 8);
    e.content = randomBytes(size, seed);
    return e;
}

TEST_F(MediaDownload, ListRequestsGoToEachCameraPosition) {
    serve({});
    // The receiver byte holds the device in its low five bits and the position above them: 1 | 2
    // << 5 = 65 for position 2, and 1 | 4 << 5 = 129 for position 4.
    const struct {
        uint8_t index;
        uint8_t receiver;
    } cases[] = {{0, 1}, {2, 65}, {4, 129}};
    for (const auto &c : cases) {
        // Without this the wait below could be satisfied by the request of the round before.
        aircraft.clearLog();
        Outcome o;
        ASSERT_EQ(mgr->startReqFileList(ULKA_COMMAND_DEVICE_TYPE_CAMERA, c.index, Outcome::onList, &o),
                  ErrorCode::SysCommonErr::Success);
        auto req = aircraft.waitFor(
            [](const simns::Frame &f) { return f.cmdSet == 0x00 && f.cmdId == 0x26 && !f.ack; },
            std::chrono::milliseconds(3000));
        ASSERT_TRUE(req.has_value());
        // Function 0 of task 0, a length of 0x11 = 17 bytes, and sequence number 0 in the four
        // bytes after e7 03.
        EXPECT_EQ(simns::hex(req->data), "4a 00 11 00 e7 03 00 00 00 00 01 00 00 00 ff ff 00");
        EXPECT_EQ(req->receiver, c.receiver);
        EXPECT_EQ(req->sender, 2);
        // The empty list ends with its last message; the camera is told the list is done.
        ASSERT_TRUE(o.wait(3000));
        EXPECT_EQ(o.result, ULKA_STAT_OK);
        ASSERT_TRUE(media->waitForMessage(kFuncAbort, kTaskList, 1, std::chrono::milliseconds(2000)));
        // The length bytes 0a 10 are 10 bytes plus the last-message flag, which sits in bit 4 of
        // the high byte.
        EXPECT_EQ(simns::hex(sentMessages(kFuncAbort, kTaskList).back()), "4a 04 0a 10 e7 03 00 00 00 00");
        media->setFiles({});
        // The old service has to go before serve() installs the next one, or its end would remove
        // the new answer.
        media.reset();
        serve({});
    }
}

TEST_F(MediaDownload, ListArrivesParsedAndNamed) {
    std::vector<simns::MediaEntry> files;
    // The indexes run 18, 34, 50 and so on, and no two sizes are alike, so entries that are
    // swapped, lost or mixed up across messages show in the comparison below. The sixth file has
    // index 6 * 16 + 2 = 98.
    for (uint32_t i = 1; i <= 120; ++i) files.push_back(jpeg(i * 16 + 2, 100 + i, i));
    files[5].type = 3;  // an MP4
    serve(files);
    Outcome o;
    ASSERT_EQ(mgr->startReqFileList(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, Outcome::onList, &o),
              ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(o.wait(5000));
    EXPECT_EQ(o.calls.load(), 1);
    EXPECT_EQ(o.result, ULKA_STAT_OK);
    EXPECT_EQ(o.package.type, FileType::MEDIA);
    ASSERT_EQ(o.package.media.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(o.package.media[i].fileIndex, static_cast<int>(files[i].index));
        EXPECT_EQ(o.package.media[i].fileSize, static_cast<int64_t>(files[i].content.size()));
    }
    // The default version answer names no R11: the plain rule.
    EXPECT_EQ(o.package.media[0].fileName, "KRO_18.jpg");
    EXPECT_EQ(o.package.media[5].fileName, "KRO_98.mp4");
}

TEST_F(MediaDownload, R11CameraNamesFilesByDate) {
    Bytes version(40, 0);
    const char text[] = "vk355 camera";
    // The camera's name starts at offset 2 of the version answer. The terminating zero is not
    // copied; the rest of the 40 bytes is zero anyway.
    std::memcpy(version.data() + 2, text, sizeof text - 1);
    aircraft.setAnswerData(simns::cmd::kV1Version, version);
    serve({jpeg(0x1232, 50, 1)});
    Outcome o;
    ASSERT_EQ(mgr->startReqFileList(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, Outcome::onList, &o),
              ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(o.wait(5000));
    ASSERT_EQ(o.package.media.size(), 1u);
    // Index 0x1232 splits into 0x123 = 291 and a final 2, which selects ZOOM.
    EXPECT_EQ(o.package.media[0].fileName, "KRO_20210304050608_0291_ZOOM.jpg");
}

TEST_F(MediaDownload, FileRequestAndAbortBytes) {
    serve({jpeg(5, 3000, 7)});
    Outcome o;
    const std::string path = dir + "/KRO_5.jpg";
    ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 5, path, Outcome::onFile, &o),
              ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(o.wait(5000));
    EXPECT_EQ(o.result, ULKA_STAT_OK);
    auto reqs = sentMessages(0, kTaskFile);
    ASSERT_EQ(reqs.size(), 1u);
    // The second byte 0x20 is function 0 of task 1, the length is 0x1a = 26 and the file index 5
    // follows the sequence number, low byte first.
    EXPECT_EQ(simns::hex(reqs[0]), "4a 20 1a 00 e7 03 00 00 00 00 05 00 00 00 01 00 00 00 00 00 00 00 ff ff ff ff");
    // A completed download ends with this message too. It may reach the camera after the callback
    // has run, hence the wait.
    ASSERT_TRUE(media->waitForMessage(kFuncAbort, kTaskFile, 1, std::chrono::milliseconds(2000)));
    EXPECT_EQ(simns::hex(sentMessages(kFuncAbort, kTaskFile)[0]), "4a 24 0a 10 e7 03 00 00 00 00");
}

// One fault pattern and the single result it must lead to. waitMs bounds one try, not the whole
// test, which may make several.
struct DownloadCase {
    const char *name;
    simns::MediaFaults faults;
    E_UlkaStat expected;
    int waitMs;
};

class MediaDownloadFaults : public MediaDownload, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(MediaDownloadFaults, FileIsExactOrAbsent) {
    const DownloadCase &c = GetParam();
    // The size is 3145745 bytes; being odd, it is no multiple of a power-of-two block or page, so
    // the end of the file falls inside one.
    const simns::MediaEntry file = jpeg(9, 3 * 1024 * 1024 + 17, 3);
    const std::string path = dir + "/KRO_9.jpg";
    // On a busy machine the aircraft's data can come later than the monitor's three seconds, and
    // the download ends on that time-out before the fault under test is reached. Such a try must
    // still leave no file; it is then made again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Each try gets a fresh record, so its count starts at zero. The old record is dropped only
    // after the pause below, when a late second report would already have been counted.
    std::unique_ptr<Outcome> o;
    for (;;) {
        media.reset();  // the old service would take the new one's answer with it
        serve({file}, c.faults);
        o.reset(new Outcome);
        ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 9, path, Outcome::onFile, o.get()),
                  ErrorCode::SysCommonErr::Success);
        ASSERT_TRUE(o->wait(c.waitMs)) << c.name;
        // Another report would come within the monitor's period.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(o->calls.load(), 1) << c.name;
        // A time-out reports ULKA_STAT_ERR and a broken sequence ULKA_STAT_SYS_ERR, so an ERR
        // where something else is expected means that the silence won. The case that expects ERR
        // is never repeated.
        const bool timedOut = o->result == ULKA_STAT_ERR && c.expected != ULKA_STAT_ERR;
        // Past the deadline the loop also ends on a time-out, and the comparison after it then
        // fails the test.
        if (!timedOut || std::chrono::steady_clock::now() > deadline) break;
        EXPECT_TRUE(dirEntries(dir).empty()) << c.name << ": a download that timed out left a file";
        // The ended try's abort must have arrived before the service is replaced; otherwise it
        // could be counted for the next try.
        ASSERT_TRUE(media->waitForMessage(kFuncAbort, kTaskFile, 1, std::chrono::milliseconds(2000))) << c.name;
    }
    EXPECT_EQ(o->result, c.expected) << c.name;
    if (c.expected == ULKA_STAT_OK) {
        EXPECT_EQ(readFile(path), file.content) << c.name;
        // Comparing the whole listing also shows that the temporary file is gone.
        EXPECT_EQ(dirEntries(dir), std::vector<std::string>{"KRO_9.jpg"}) << c.name;
    } else {
        EXPECT_TRUE(dirEntries(dir).empty()) << c.name;
    }
    // The camera is told to stop after a failure as well as after a success.
    EXPECT_TRUE(media->waitForMessage(kFuncAbort, kTaskFile, 1, std::chrono::milliseconds(2000))) << c.name;
}

// Lets a fault set be written as one expression, which the value lists of the parameterised tests
// need.
simns::MediaFaults faultsWith(std::function<void(simns::MediaFaults &)> f) {
    simns::MediaFaults m;
    f(m);
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MediaDownloadFaults,
    ::testing::Values(
        DownloadCase{"clean", {}, ULKA_STAT_OK, 45000},
        DownloadCase{"repeats", faultsWith([](simns::MediaFaults &m) { m.repeat = {0, 1, 500, 3000}; }), ULKA_STAT_OK,
                     45000},
        DownloadCase{"loss", faultsWith([](simns::MediaFaults &m) { m.drop = {1500}; }), ULKA_STAT_SYS_ERR, 45000},
        DownloadCase{"reordered", faultsWith([](simns::MediaFaults &m) { m.swapNext = {700}; }), ULKA_STAT_SYS_ERR,
                     45000},
        DownloadCase{"camera falls silent", faultsWith([](simns::MediaFaults &m) { m.silentAfter = 40; }),
                     ULKA_STAT_ERR, 45000}),
    [](const ::testing::TestParamInfo<DownloadCase> &i) {
        // Test names may hold only letters, digits and underscores, so "camera falls silent"
        // becomes camera_falls_silent. The cast matters because isalnum is undefined for negative
        // char values.
        std::string n = i.param.name;
        for (char &ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(MediaDownload, ExistingFileOrLinkAtTheTargetIsNeverReplaced) {
    serve({jpeg(9, 5000, 3)});
    const std::string victim = dir + "/victim";
    { std::ofstream(victim) << "keep me"; }
    const std::string path = dir + "/KRO_9.jpg";
    // The target name is taken by a link before the download starts. Following it would overwrite
    // the victim file.
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    Outcome o;
    ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 9, path, Outcome::onFile, &o),
              ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(o.wait(5000));
    EXPECT_EQ(o.result, ULKA_STAT_SYS_ERR);
    EXPECT_EQ(readFile(victim), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    struct stat st{};
    // lstat looks at the link itself; stat would follow it and describe the victim.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    auto entries = dirEntries(dir);
    EXPECT_EQ(entries.size(), 2u);  // the link and its target, no temporary file
}

TEST_F(MediaDownload, SizeAboveTheLimitFailsWithNoFile) {
    serve({jpeg(9, 5000, 3)});
    // One byte below the 5000 on offer, so this is the closest size that must be refused.
    mgr->setMaxFileSize(4999);
    Outcome o;
    ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 9, dir + "/x.jpg", Outcome::onFile, &o),
              ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(o.wait(5000));
    EXPECT_EQ(o.result, ULKA_STAT_SYS_ERR);
    EXPECT_TRUE(dirEntries(dir).empty());
}

TEST_F(MediaDownload, SecondStartWhileBusyIsRefusedAndSendsNothing) {
    // Three messages and then silence keep the first task open until its time-out, which leaves
    // time to try the two other starts.
    serve({jpeg(9, 200000, 3)}, faultsWith([](simns::MediaFaults &m) { m.silentAfter = 3; }));
    Outcome o;
    ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 9, dir + "/a.jpg", Outcome::onFile, &o),
              ErrorCode::SysCommonErr::Success);
    const size_t before = media->messages().size();
    Outcome other;
    EXPECT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 2, 9, dir + "/b.jpg", Outcome::onFile, &other),
              ErrorCode::CameraCommonErr::InvalidState);
    EXPECT_EQ(mgr->startReqFileList(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 2, Outcome::onList, &other),
              ErrorCode::CameraCommonErr::InvalidState);
    // The running task goes on: its progress acknowledgements still reach the camera.
    ASSERT_TRUE(media->waitForMessage(kFuncAck, kTaskFile, 1, std::chrono::milliseconds(2000)));
    // A single file request and no list request have gone out, so both refusals happened before
    // anything was sent.
    EXPECT_EQ(sentMessages(0, kTaskFile).size(), 1u);
    EXPECT_TRUE(sentMessages(0, kTaskList).empty());
    EXPECT_GE(media->messages().size(), before);
    ASSERT_TRUE(o.wait(6000));
    EXPECT_EQ(o.result, ULKA_STAT_ERR);
    // A refused start reports through its return value alone; its callback is not called, not even
    // once the running task has ended.
    EXPECT_EQ(other.calls.load(), 0);
}

TEST_F(MediaDownload, CameraManagerListsAndDownloadsFromItsPosition) {
    mgr.reset();  // the camera manager's own file manager takes the bulk frames
    serve({jpeg(0x42, 70000, 5)});
    Vehicle vehicle(&linker);
    CameraManager cameras(&vehicle);
    Outcome list;
    ASSERT_EQ(cameras.startReqFileList(PAYLOAD_INDEX_2, Outcome::onList, &list), ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(list.wait(5000));
    ASSERT_EQ(list.package.media.size(), 1u);
    auto reqs = aircraft.received();
    bool toPosition2 = false;
    // PAYLOAD_INDEX_2 is sent as position 4, so the receiver byte is 1 | 4 << 5 = 129.
    for (const simns::Frame &f : reqs) toPosition2 |= f.cmdSet == 0x00 && f.cmdId == 0x26 && f.receiver == 129;
    EXPECT_TRUE(toPosition2);
    Outcome file;
    const std::string path = dir + "/" + list.package.media[0].fileName;
    ASSERT_EQ(cameras.startReqFileData(PAYLOAD_INDEX_2, list.package.media[0].fileIndex, path, Outcome::onFile, &file),
              ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(file.wait(5000));
    EXPECT_EQ(file.result, ULKA_STAT_OK);
    EXPECT_EQ(readFile(path), jpeg(0x42, 70000, 5).content);
}

TEST_F(MediaDownload, ListWithItsLastMessageEarlyEndsByTheMonitor) {
    std::vector<simns::MediaEntry> files;
    for (uint32_t i = 1; i <= 120; ++i) files.push_back(jpeg(i, 10, i));
    serve(files, faultsWith([](simns::MediaFaults &m) { m.swapNext = {1}; }));  // 0, 2 (last), 1
    Outcome o;
    const int64_t start = ulka_test::NowMs();
    ASSERT_EQ(mgr->startReqFileList(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, Outcome::onList, &o),
              ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(o.wait(9000));
    // The list does not end when its last message comes ahead of an earlier one; it stays open
    // until the monitor gives up. That takes at least 6 seconds, twice the silence allowed to a
    // file.
    EXPECT_GE(ulka_test::NowMs() - start, 6000);
    EXPECT_EQ(o.result, ULKA_STAT_ERR);
    EXPECT_EQ(o.package.type, FileType::UNKNOWN);
    EXPECT_TRUE(o.package.media.empty());
    EXPECT_TRUE(media->waitForMessage(kFuncAbort, kTaskList, 1, std::chrono::milliseconds(2000)));
    // Leaves time for a second abort to arrive, so that the exact count below means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sentMessages(kFuncAbort, kTaskList).size(), 1u);
    EXPECT_EQ(o.calls.load(), 1);
}

TEST_F(MediaDownload, DestroyedManagerLeavesNoFile) {
    // The data stops after 100 messages, so the download is under way but cannot finish before the
    // manager is destroyed.
    serve({jpeg(9, 2 * 1024 * 1024, 3)}, faultsWith([](simns::MediaFaults &m) { m.silentAfter = 100; }));
    Outcome o;
    ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 9, dir + "/KRO_9.jpg", Outcome::onFile, &o),
              ErrorCode::SysCommonErr::Success);
    // Waits until the temporary file exists; without this the manager could go before there was a
    // file to clean up, and the test would show nothing.
    ASSERT_TRUE(ulka_test::WaitFor([this] { return !dirEntries(dir).empty(); }, 3000));
    mgr.reset();
    EXPECT_TRUE(dirEntries(dir).empty());
    // Destroying the manager drops the running task without a report.
    EXPECT_EQ(o.calls.load(), 0);
}

// Builds what the camera would send in one bulk frame: V1 frames of transfer messages.
Bytes bulkOf(const std::vector<Bytes> &messages) {
    Bytes out;
    // Every message gets a V1 frame of its own, with the addresses and command of the camera's
    // data, and the frames follow each other without padding.
    for (const Bytes &m : messages) {
        simns::V1Fields f;
        f.sender = 1;
        f.receiver = 2;
        f.cmdSet = 0x00;
        f.cmdId = 0x27;
        const Bytes v1 = *simns::encodeV1(f, m);
        out.insert(out.end(), v1.begin(), v1.end());
    }
    return out;
}

// Puts the 10-byte header of a file data message in front of a body. The low nibble of byte 3
// holds the upper length bits and 0x10 is the last-message flag, so the message must stay below
// 4096 bytes. A body of 800 gives 810 = 0x32A, stored as 2A 03, or 2A 13 when it is the last.
Bytes fileMessage(uint32_t seq, bool last, Bytes body) {
    Bytes m = {0x4A, 0x21, 0, 0, 0xE7, 0x03, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) m[6 + i] = static_cast<uint8_t>(seq >> (8 * i));
    m.insert(m.end(), body.begin(), body.end());
    m[2] = static_cast<uint8_t>(m.size());
    m[3] = static_cast<uint8_t>((m.size() >> 8) | (last ? 0x10 : 0));
    return m;
}

// The 13 bytes in front of the content in a file's first message. The size at offset 4 counts the
// descriptor itself, so a file of 6 bytes is announced as 19. The index is at offset 8 and the
// other bytes stay zero.
Bytes descriptor(uint32_t fileSize, uint32_t index) {
    Bytes d(13, 0);
    const uint32_t size = fileSize + 13;
    for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<uint8_t>(index >> (8 * i));
    return d;
}

TEST_F(MediaDownload, LateMessagesOfAnEndedTaskAreNotTakenByTheNext) {
    serve({});  // answers the requests, streams nothing: the test plays the data
    Outcome o;
    const std::string path = dir + "/KRO_10.jpg";
    ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 10, path, Outcome::onFile, &o),
              ErrorCode::SysCommonErr::Success);
    // A message of the earlier task, before this task's first one: dropped, nothing prepared.
    EXPECT_EQ(feed(bulkOf({fileMessage(6, false, Bytes(100, 0xEE))})), ULKA_STAT_OK);
    // The temporary file appears with the task's own message 0, so a stray message 6 must not have
    // created one.
    EXPECT_TRUE(dirEntries(dir).empty());
    Bytes first = descriptor(6, 10);
    const Bytes content = {1, 2, 3, 4, 5, 6};
    first.insert(first.end(), content.begin(), content.begin() + 3);
    // Message 0, a repeat of it, then message 1 with the last flag.
    EXPECT_EQ(feed(bulkOf({fileMessage(0, false, first), fileMessage(0, false, first),
                           fileMessage(1, true, Bytes(content.begin() + 3, content.end()))})),
              ULKA_STAT_OK);
    ASSERT_TRUE(o.wait(2000));
    EXPECT_EQ(o.result, ULKA_STAT_OK);
    // Had the repeated message 0 been written twice, its three bytes would show up again here or
    // push the rest out of place.
    EXPECT_EQ(readFile(path), content);
}

// The handler reads the V1 frames where the bulk frame holds them: the caller's bytes come back as
// they were given, and a message too short for its own header is dropped between good ones.
TEST_F(MediaDownload, BulkFrameIsReadInPlaceAndLeftAsItCame) {
    serve({});
    Outcome o;
    const std::string path = dir + "/KRO_11.jpg";
    ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 11, path, Outcome::onFile, &o),
              ErrorCode::SysCommonErr::Success);
    const Bytes content = randomBytes(2400, 11);
    Bytes first = descriptor(static_cast<uint32_t>(content.size()), 11);
    first.insert(first.end(), content.begin(), content.begin() + 800);
    std::vector<Bytes> messages;
    messages.push_back(fileMessage(0, false, first));
    // Its length field is truthful, but 8 bytes are fewer than the 10 of the header and cut the
    // sequence number short. The real message 1 follows, so the download completes only if this
    // one is skipped without counting as a loss.
    messages.push_back(Bytes{0x4A, 0x21, 8, 0, 0xE7, 0x03, 1, 0});
    messages.push_back(fileMessage(1, false, Bytes(content.begin() + 800, content.begin() + 1600)));
    messages.push_back(fileMessage(2, true, Bytes(content.begin() + 1600, content.end())));
    const Bytes payload = bulkOf(messages);
    // Kept for comparison, since the handler gets a pointer into payload itself.
    const Bytes given = payload;
    T_CmdInfo info{};
    info.dataLen = static_cast<uint32_t>(payload.size());
    EXPECT_EQ(FileMgrImpl::downloadFileAckCB(nullptr, &info, payload.data(), mgr->impl), ULKA_STAT_OK);
    EXPECT_EQ(payload, given);
    ASSERT_TRUE(o.wait(2000));
    EXPECT_EQ(o.calls.load(), 1);
    EXPECT_EQ(o.result, ULKA_STAT_OK);
    EXPECT_EQ(readFile(path), content);
}

// Its end's callback starts the next download: the first file's callback runs before any message
// of the second, with the file task free, and the rest of the same bulk frame fills the second file.
struct FileThenFile {
    FileMgr *mgr = nullptr;
    std::string path;
    // Holds a value other than Success until the callback has made its attempt, so a callback that
    // did not start anything is noticed.
    ErrorCode::ErrorCodeType started = -1;
    std::atomic<int> firstCalls{0};
    Outcome second;
    static void onFirst(E_UlkaStat r, void *self) {
        auto *d = static_cast<FileThenFile *>(self);
        // A failed first download does not count, so firstCalls stays 0 and the test reports it. A
        // repeated success would raise the count but not start a third download.
        if (r == ULKA_STAT_OK && d->firstCalls.fetch_add(1) == 0) {
            // The second download reports to a record of its own, which keeps the two results
            // apart.
            d->started = d->mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 13, d->path, Outcome::onFile,
                                                  &d->second);
        }
    }
};

TEST_F(MediaDownload, AFileCallbackStartsTheNextDownloadInsideOneBulkFrame) {
    serve({});
    FileThenFile d;
    d.mgr = mgr.get();
    d.path = dir + "/KRO_13.jpg";
    const std::string firstPath = dir + "/KRO_12.jpg";
    const Bytes a = randomBytes(1500, 12);
    const Bytes b = randomBytes(1600, 13);
    std::vector<Bytes> messages;
    // Both files use sequence numbers 0 and 1. The second file's message 0 is therefore right only
    // for a new task; to the old one it would look like a repeat.
    for (const Bytes *content : {&a, &b}) {
        Bytes first = descriptor(static_cast<uint32_t>(content->size()), content == &a ? 12 : 13);
        first.insert(first.end(), content->begin(), content->begin() + 700);
        messages.push_back(fileMessage(0, false, first));
        messages.push_back(fileMessage(1, true, Bytes(content->begin() + 700, content->end())));
    }
    const Bytes payload = bulkOf(messages);
    ulka_test::finishesWithin(60, "a download started inside a file callback on the bulk frame", [&] {
        ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 12, firstPath, FileThenFile::onFirst, &d),
                  ErrorCode::SysCommonErr::Success);
        T_CmdInfo info{};
        info.dataLen = static_cast<uint32_t>(payload.size());
        EXPECT_EQ(FileMgrImpl::downloadFileAckCB(nullptr, &info, payload.data(), mgr->impl), ULKA_STAT_OK);
        // The second task is already open when its two messages are reached in the same frame, so
        // nothing more has to be fed.
        ASSERT_TRUE(d.second.wait(5000));
    });
    EXPECT_EQ(d.firstCalls.load(), 1);
    EXPECT_EQ(d.started, ErrorCode::SysCommonErr::Success);
    EXPECT_EQ(d.second.calls.load(), 1);
    EXPECT_EQ(d.second.result, ULKA_STAT_OK);
    EXPECT_EQ(readFile(firstPath), a);
    EXPECT_EQ(readFile(d.path), b);
}

// The file messages of one hold of a bulk frame share one reading of the clock; a callback in
// between ends the hold. Here the first file's callback takes longer than the file silence in
// all (2.5 s, the start of the second download, 1 s more), and the second's first message follows
// in the same bulk frame: it is stamped when it is taken, after the callback, so the second
// download keeps its whole silence.
struct SlowFileThenFile : FileThenFile {
    static void onFirst(E_UlkaStat r, void *self) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        FileThenFile::onFirst(r, self);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
};

TEST_F(MediaDownload, ASlowFileCallbackInsideABulkFrameLeavesTheNextDownloadItsWholeSilence) {
    serve({});
    SlowFileThenFile d;
    d.mgr = mgr.get();
    d.path = dir + "/KRO_15.jpg";
    const std::string firstPath = dir + "/KRO_14.jpg";
    const Bytes a = randomBytes(1500, 14);
    const Bytes b = randomBytes(1600, 15);
    Bytes aFirst = descriptor(static_cast<uint32_t>(a.size()), 14);
    aFirst.insert(aFirst.end(), a.begin(), a.begin() + 700);
    Bytes bFirst = descriptor(static_cast<uint32_t>(b.size()), 15);
    bFirst.insert(bFirst.end(), b.begin(), b.begin() + 700);
    // The frame ends the first file and opens the second. The second file's closing message is
    // held back in rest, so the second task is still waiting when the monitor next compares its
    // time stamp.
    const Bytes frame = bulkOf({fileMessage(0, false, aFirst), fileMessage(1, true, Bytes(a.begin() + 700, a.end())),
                                fileMessage(0, false, bFirst)});
    const Bytes rest = bulkOf({fileMessage(1, true, Bytes(b.begin() + 700, b.end()))});
    auto feed = [this](const Bytes &payload) {
        T_CmdInfo info{};
        info.dataLen = static_cast<uint32_t>(payload.size());
        return FileMgrImpl::downloadFileAckCB(nullptr, &info, payload.data(), mgr->impl);
    };
    ulka_test::finishesWithin(60, "a slow file callback on the bulk frame", [&] {
        ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 14, firstPath, SlowFileThenFile::onFirst, &d),
                  ErrorCode::SysCommonErr::Success);
        EXPECT_EQ(feed(frame), ULKA_STAT_OK);
        // Well inside the 3 s silence; a stamp from before the callback would be 4.5 s old by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_EQ(feed(rest), ULKA_STAT_OK);
        ASSERT_TRUE(d.second.wait(5000));
    });
    EXPECT_EQ(d.firstCalls.load(), 1);
    EXPECT_EQ(d.started, ErrorCode::SysCommonErr::Success);
    // One report, and a good one: had the monitor ended the second download early, the result
    // would be a time-out and the message in rest would come too late.
    EXPECT_EQ(d.second.calls.load(), 1);
    EXPECT_EQ(d.second.result, ULKA_STAT_OK);
    EXPECT_EQ(readFile(firstPath), a);
    EXPECT_EQ(readFile(d.path), b);
}

TEST_F(MediaDownload, FirstMessageTooShortOrSizeBelowItsDescriptorFails) {
    serve({});
    // Both bodies miss by one. Twelve bytes cannot hold the 13-byte descriptor, and an announced
    // size of 12 would leave -1 byte of content once the descriptor is taken off.
    struct Case {
        const char *name;
        Bytes body;
    } cases[] = {
        {"no descriptor", Bytes(12, 0)},
        {"size below the descriptor", [] {
             Bytes d(13, 0);
             d[4] = 12;
             return d;
         }()},
    };
    // The cases share one manager, so the second start also shows that the first failure freed the
    // file task.
    for (const Case &c : cases) {
        Outcome o;
        ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 10, dir + "/f", Outcome::onFile, &o),
                  ErrorCode::SysCommonErr::Success);
        T_CmdInfo info{};
        const Bytes payload = bulkOf({fileMessage(0, true, c.body)});
        info.dataLen = static_cast<uint32_t>(payload.size());
        FileMgrImpl::downloadFileAckCB(nullptr, &info, payload.data(), mgr->impl);
        ASSERT_TRUE(o.wait(2000)) << c.name;
        EXPECT_EQ(o.result, ULKA_STAT_SYS_ERR) << c.name;
        EXPECT_TRUE(dirEntries(dir).empty()) << c.name;
    }
}

// A directory that holds at most 64 KiB: a tmpfs of that size where the test may mount one,
// else a file-size limit on the whole process (each test runs in a process of its own).
struct TinyFileSystem {
    // Stays empty when neither way of limiting the space worked; ok() reads that and the test is
    // skipped.
    std::string dir;
    bool mounted = false;
    std::string how;

    TinyFileSystem() {
        char tmpl[] = "/tmp/ulka-tinyfs-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        // Mounting needs privileges that a test run often lacks, and a failure here simply leads
        // on to the limit below.
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0) {
            mounted = true;
            how = "tmpfs of 64 KiB";
            return;
        }
        // Past the limit a write fails with EFBIG, once SIGXFSZ no longer ends the process.
        const rlimit limit{64 * 1024, 64 * 1024};
        // The limit applies to the whole process, and an unprivileged process cannot raise its
        // hard limit again, so later writes are bounded as well.
        if (signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0) {
            how = "file size limit of 64 KiB";
            return;
        }
        rmdir(dir.c_str());
        dir.clear();
    }
    // The files go first, then the mount, then the directory: a directory that is still a mount
    // point cannot be removed.
    ~TinyFileSystem() {
        if (dir.empty()) return;
        for (const std::string &e : dirEntries(dir)) unlink((dir + "/" + e).c_str());
        if (mounted) umount(dir.c_str());
        rmdir(dir.c_str());
    }
    bool ok() const { return !dir.empty(); }
};

TEST_F(MediaDownload, FullFileSystemFailsTheDownloadAndLeavesNoFile) {
    TinyFileSystem tiny;
    if (!tiny.ok()) GTEST_SKIP() << "neither a tmpfs mount nor a file size limit is allowed here";
    std::cout << "small file system: " << tiny.how << std::endl;
    // 200000 bytes do not fit into 65536, while the 10000 of the second file do. The second
    // download thus shows that the failed one gave its space back and left the manager usable.
    const simns::MediaEntry big = jpeg(9, 200000, 3);
    const simns::MediaEntry small = jpeg(10, 10000, 4);
    serve({big, small});
    Outcome o;
    ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 9, tiny.dir + "/KRO_9.jpg", Outcome::onFile,
                                    &o),
              ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(o.wait(15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a second report would come by now
    EXPECT_EQ(o.calls.load(), 1);
    EXPECT_EQ(o.result, ULKA_STAT_SYS_ERR);
    EXPECT_TRUE(dirEntries(tiny.dir).empty());
    EXPECT_TRUE(media->waitForMessage(kFuncAbort, kTaskFile, 1, std::chrono::milliseconds(2000)));
    // Still alive, and what fits is downloaded.
    Outcome next;
    const std::string path = tiny.dir + "/KRO_10.jpg";
    ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 10, path, Outcome::onFile, &next),
              ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(next.wait(15000));
    EXPECT_EQ(next.result, ULKA_STAT_OK);
    EXPECT_EQ(readFile(path), small.content);
}

// Ends the process when a scenario does not finish in time, so that a deadlock fails the test
// instead of hanging it.
class Watchdog {
public:
    // The thread starts in the constructor's body, when the mutex, the condition and the flag
    // already exist. The text is kept as a pointer, so it must outlive the watchdog; the tests
    // pass literals and names from their case tables.
    Watchdog(const char *what, int seconds) : what_(what) {
        thread_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(mu_);
            // The predicate covers both a spurious wake-up and a scenario that finished before the
            // wait began. A false result means that the time ran out with the flag still unset.
            if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                std::fprintf(stderr, "watchdog: %s did not finish within %d s\n", what_, seconds);
                std::fflush(stderr);
                std::abort();
            }
        });
    }
    // The flag is set under the mutex, so the change cannot slip in between the thread's check and
    // its wait. Joining before the members go keeps the thread from using a destroyed condition.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    const char *what_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Linux lists one directory entry for each thread of the process, so this counts the link's
// threads, the watchdog and the monitors alike. It is useful only as a difference from a baseline.
int threadCount() { return static_cast<int>(dirEntries("/proc/self/task").size()); }

// A task whose time-out callback starts it again, once.
struct Restarter {
    FileMgr *mgr = nullptr;
    std::string path;
    std::atomic<int> calls{0};
    std::atomic<bool> restarted{false};
    ErrorCode::ErrorCodeType restartResult = -1;

    static void onList(E_UlkaStat, FilePackage, void *self) {
        auto *r = static_cast<Restarter *>(self);
        // Only the first report starts the task again; a report of the retry would just be
        // counted, which is how the test would notice it.
        if (r->calls.fetch_add(1) == 0) {
            r->restartResult = r->mgr->startReqFileList(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, onList, r);
            // Set after the result, so that a test which has seen the flag can read restartResult.
            r->restarted = true;
        }
    }
    static void onFile(E_UlkaStat, void *self) {
        auto *r = static_cast<Restarter *>(self);
        if (r->calls.fetch_add(1) == 0) {
            r->restartResult = r->mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 9, r->path, onFile, r);
            r->restarted = true;
        }
    }
};

struct RestartCase {
    const char *name;
    bool list;
};

class MediaRestart : public MediaDownload, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(MediaRestart, RestartFromTheTimeOutCallbackRunsOneMonitorAndDeleteWaitsForIt) {
    const RestartCase &c = GetParam();
    // Created before the baseline is taken, so its thread is part of that count and does not pass
    // for a monitor.
    Watchdog watchdog(c.name, 40);
    // For the list the camera sends nothing at all; for the file it stops after three messages.
    // Either way the task ends by its time-out, in a callback on the monitor's side.
    serve({jpeg(9, 200000, 3)}, faultsWith([&](simns::MediaFaults &m) { m.silentAfter = c.list ? 0 : 3; }));
    Restarter r;
    r.mgr = mgr.get();
    r.path = dir + "/KRO_9.jpg";
    // Taken before the first start, so that baseline + 1 later means exactly one monitor thread.
    const int baseline = threadCount();
    if (c.list) {
        ASSERT_EQ(mgr->startReqFileList(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, Restarter::onList, &r),
                  ErrorCode::SysCommonErr::Success);
    } else {
        ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 9, r.path, Restarter::onFile, &r),
                  ErrorCode::SysCommonErr::Success);
    }
    ASSERT_TRUE(ulka_test::WaitFor([&] { return r.restarted.load(); }, 15000)) << c.name;
    EXPECT_EQ(r.restartResult, ErrorCode::SysCommonErr::Success) << c.name;
    // The first monitor's task is over: it leaves, the retry's monitor alone watches.
    EXPECT_TRUE(ulka_test::WaitFor([&] { return threadCount() == baseline + 1; }, 3000))
        << c.name << ": " << threadCount() - baseline << " monitors";
    // The manager's own count has to agree with the threads the system reports.
    EXPECT_EQ(mgr->impl->liveMonitors(), 1) << c.name;
    // Deleted during the retry: the destructor waits for the monitor; no callback follows.
    mgr.reset();
    EXPECT_TRUE(ulka_test::WaitFor([&] { return threadCount() == baseline; }, 3000)) << c.name;
    // Still the one report of the first task: the retry was ended by the delete and stays silent.
    EXPECT_EQ(r.calls.load(), 1) << c.name;
    EXPECT_TRUE(dirEntries(dir).empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, MediaRestart,
                         ::testing::Values(RestartCase{"list", true}, RestartCase{"file", false}),
                         [](const ::testing::TestParamInfo<RestartCase> &i) { return std::string(i.param.name); });

// A callback that deletes the manager that called it.
struct Deleter {
    // Points at the fixture's own pointer, so that resetting it inside the callback also leaves
    // the fixture with an empty one for the next manager.
    std::unique_ptr<FileMgr> *owner = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> deleted{false};
    E_UlkaStat result = ULKA_STAT_OK;

    // The manager is destroyed on the very thread that runs its callback, so its destructor must
    // not wait for that callback to return. The count is raised last, since the test goes on as
    // soon as it sees it.
    void done(E_UlkaStat r) {
        result = r;
        owner->reset();
        deleted = true;
        calls++;
    }
    static void onList(E_UlkaStat r, FilePackage, void *self) { static_cast<Deleter *>(self)->done(r); }
    static void onFile(E_UlkaStat r, void *self) { static_cast<Deleter *>(self)->done(r); }
};

struct DeleteCase {
    const char *name;
    bool list;
    long silentAfter;  // -1: the task completes
    E_UlkaStat expected;
};

// Runs the same deletion from four places: the end of a file, the end of a list, and the time-out
// of either. The first two callbacks come with the data, the last two from the monitor.
class MediaDeleteInCallback : public MediaDownload, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(MediaDeleteInCallback, ManagerDeletedInsideItsCallbackThenTheNextDownloadWorks) {
    const DeleteCase &c = GetParam();
    Watchdog watchdog(c.name, 40);
    const simns::MediaEntry photo = jpeg(9, 200000, 3);
    serve({photo}, faultsWith([&](simns::MediaFaults &m) { m.silentAfter = c.silentAfter; }));
    Deleter d;
    d.owner = &mgr;
    if (c.list) {
        ASSERT_EQ(mgr->startReqFileList(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, Deleter::onList, &d),
                  ErrorCode::SysCommonErr::Success);
    } else {
        ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 9, dir + "/KRO_9.jpg", Deleter::onFile, &d),
                  ErrorCode::SysCommonErr::Success);
    }
    // Fails by the wait when a callback does not come back from the delete within 15 seconds; the
    // watchdog catches a hang anywhere else in the test.
    ASSERT_TRUE(ulka_test::WaitFor([&] { return d.calls.load() > 0; }, 15000)) << c.name;
    EXPECT_TRUE(d.deleted.load()) << c.name;
    EXPECT_EQ(d.result, c.expected) << c.name;
    // Leaves the monitor's period for a second report, which would come from a manager that no
    // longer exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(d.calls.load(), 1) << c.name;
    // A new manager takes the bulk frames: the next download arrives whole.
    media->setFaults({});
    // The old manager is gone, so the new one has to take over the bulk frames from it; a
    // registration left behind would show as a download that fails or a call into freed memory.
    mgr.reset(new FileMgr(&linker));
    Outcome o;
    const std::string path = dir + "/again.jpg";
    ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 9, path, Outcome::onFile, &o),
              ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(o.wait(15000)) << c.name;
    EXPECT_EQ(o.result, ULKA_STAT_OK) << c.name;
    EXPECT_EQ(readFile(path), photo.content) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MediaDeleteInCallback,
    ::testing::Values(DeleteCase{"file_callback", false, -1, ULKA_STAT_OK},
                      DeleteCase{"list_callback", true, -1, ULKA_STAT_OK},
                      DeleteCase{"file_time_out_callback", false, 3, ULKA_STAT_ERR},
                      DeleteCase{"list_time_out_callback", true, 0, ULKA_STAT_ERR}),
    [](const ::testing::TestParamInfo<DeleteCase> &i) { return std::string(i.param.name); });

struct CameraDeleter {
    CameraManager *cameras = nullptr;
    std::atomic<int> calls{0};
    E_UlkaStat result = ULKA_STAT_OK;
    // The record belongs to the test and outlives the manager, so it can still be written after
    // the delete.
    static void onFile(E_UlkaStat r, void *self) {
        auto *d = static_cast<CameraDeleter *>(self);
        d->result = r;
        delete d->cameras;
        d->cameras = nullptr;
        d->calls++;
    }
};

TEST_F(MediaDownload, CameraManagerDeletedInsideItsFileCallback) {
    Watchdog watchdog("camera manager deleted in its callback", 60);
    mgr.reset();
    const simns::MediaEntry photo = jpeg(0x42, 70000, 5);
    serve({photo});
    Vehicle vehicle(&linker);
    CameraDeleter d;
    d.cameras = new CameraManager(&vehicle);
    ASSERT_EQ(d.cameras->startReqFileData(PAYLOAD_INDEX_0, 0x42, dir + "/a.jpg", CameraDeleter::onFile, &d),
              ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(ulka_test::WaitFor([&] { return d.calls.load() > 0; }, 15000));
    EXPECT_EQ(d.result, ULKA_STAT_OK);
    EXPECT_EQ(readFile(dir + "/a.jpg"), photo.content);
    // A second manager on the same vehicle must be able to download the same file from the same
    // position, so nothing of the deleted one may still hold it.
    CameraManager again(&vehicle);
    Outcome o;
    ASSERT_EQ(again.startReqFileData(PAYLOAD_INDEX_0, 0x42, dir + "/b.jpg", Outcome::onFile, &o),
              ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(o.wait(15000));
    EXPECT_EQ(o.result, ULKA_STAT_OK);
    EXPECT_EQ(readFile(dir + "/b.jpg"), photo.content);
}

// Someone who may write the target directory swaps the temporary file mid-download.
struct SwapCase {
    // Also names the test instance, so it uses underscores and no spaces.
    const char *name;
    bool symlink;  // else another regular file
};

class MediaSwappedTemporary : public MediaDownload, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(MediaSwappedTemporary, DownloadFailsAndTheTargetStaysAbsent) {
    const SwapCase &c = GetParam();
    serve({});
    // A directory of its own keeps the victim out of the listing of the target directory, which
    // has to hold exactly one entry.
    char tmpl[] = "/tmp/ulka-outside-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string outside = tmpl;
    const std::string victim = outside + "/victim";
    { std::ofstream(victim) << "keep me"; }
    Outcome o;
    const std::string path = dir + "/KRO_10.jpg";
    ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 10, path, Outcome::onFile, &o),
              ErrorCode::SysCommonErr::Success);
    const Bytes content = {1, 2, 3, 4, 5, 6};
    Bytes first = descriptor(6, 10);
    first.insert(first.end(), content.begin(), content.begin() + 3);
    // The first message makes the manager create its temporary file. The name is not known
    // beforehand and is taken from the listing.
    ASSERT_EQ(feed(bulkOf({fileMessage(0, false, first)})), ULKA_STAT_OK);
    const std::vector<std::string> entries = dirEntries(dir);
    ASSERT_EQ(entries.size(), 1u) << c.name;
    const std::string part = dir + "/" + entries[0];
    // Removing the name leaves the manager's open file in place but without an entry in the
    // directory; the planted one then takes over the same name.
    ASSERT_EQ(unlink(part.c_str()), 0);
    if (c.symlink) {
        ASSERT_EQ(symlink(victim.c_str(), part.c_str()), 0);
    } else {
        std::ofstream(part) << "planted";
    }
    // The data itself is complete and in order, so a failure can only come from the swapped name.
    ASSERT_EQ(feed(bulkOf({fileMessage(1, true, Bytes(content.begin() + 3, content.end()))})), ULKA_STAT_OK);
    ASSERT_TRUE(o.wait(2000)) << c.name;
    EXPECT_EQ(o.result, ULKA_STAT_SYS_ERR) << c.name;
    struct stat st {};
    EXPECT_NE(lstat(path.c_str(), &st), 0) << c.name << ": something sits at the target";
    // What was planted is not the download's and stays; nothing outside the directory changed.
    EXPECT_EQ(dirEntries(dir), entries) << c.name;
    EXPECT_EQ(readFile(victim), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'})) << c.name;
    EXPECT_EQ(dirEntries(outside), std::vector<std::string>{"victim"}) << c.name;
    unlink(victim.c_str());
    rmdir(outside.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, MediaSwappedTemporary,
                         ::testing::Values(SwapCase{"symbolic_link", true}, SwapCase{"regular_file", false}),
                         [](const ::testing::TestParamInfo<SwapCase> &i) { return std::string(i.param.name); });

TEST_F(MediaDownload, NameRuleFollowsTheVersionAnswer) {
    serve({});
    // Zero-filled except for the text at offset 2. The size must leave room for it: the longest
    // text here takes 2 + 9 = 11 bytes of at least 17.
    auto answer = [](size_t size, const char *text) {
        Bytes b(size, 0);
        std::memcpy(b.data() + 2, text, std::strlen(text));
        return b;
    };
    // 17 and 18 bytes with the same text mark the edge: one byte short, the answer is ignored and
    // the rule stays unknown. A full answer without vk355 gives the plain rule.
    struct Case {
        const char *name;
        bool silent;
        Bytes reply;
        FileMgrImpl::FileNameRule rule;
    } cases[] = {
        {"no answer", true, {}, FileMgrImpl::UNKNOWN_RULE},
        {"17 bytes naming vk355", false, answer(17, "vk355 cam"), FileMgrImpl::UNKNOWN_RULE},
        {"18 bytes naming vk355", false, answer(18, "vk355 cam"), FileMgrImpl::R11_RULE},
        {"18 bytes of another camera", false, answer(18, "ulka cam"), FileMgrImpl::ORIGIN_RULE},
    };
    // A start call would set the target on its own; here the rule is asked for directly, so it has
    // to be set first.
    mgr->impl->setTargetDevice(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0);
    for (const Case &c : cases) {
        if (c.silent) {
            aircraft.removeAnswer(simns::cmd::kV1Version);
        } else {
            aircraft.setAnswerData(simns::cmd::kV1Version, c.reply);
        }
        aircraft.clearLog();
        const int64_t start = ulka_test::NowMs();
        EXPECT_EQ(mgr->impl->getNameRule(), c.rule) << c.name;
        if (c.silent) {
            // Three tries of 250 ms each went out first.
            EXPECT_GE(ulka_test::NowMs() - start, 750) << c.name;
            // The last try can still be on its way to the aircraft when the call returns.
            auto tries = [&] {
                int n = 0;
                // Counts version requests only; the answers and other commands on the line are
                // left out.
                for (const simns::Frame &f : aircraft.received()) n += f.cmdSet == 0x00 && f.cmdId == 0x01 && !f.ack;
                return n;
            };
            // The result is not checked because the exact comparison after it says more: it fails
            // for two tries as well as for four.
            ulka_test::WaitFor([&] { return tries() >= 3; }, 5000);
            EXPECT_EQ(tries(), 3) << c.name;
        }
    }
}

TEST_F(MediaDownload, MissedRangeAcknowledgementFromTheTrackerAfterALoss) {
    // The camera streams nothing, so the sequence numbers the tracker sees are those fed below.
    serve({}, faultsWith([](simns::MediaFaults &m) { m.silentAfter = 0; }));
    // The monitor's own acknowledgements name no loss; the one asked for arrives among them.
    auto sentAck = [this](uint8_t task, const std::string &expected) {
        return ulka_test::WaitFor(
            [&] {
                for (const Bytes &m : sentMessages(kFuncAck, task)) {
                    if (simns::hex(m) == expected) return true;
                }
                return false;
            },
            3000);
    };
    // A file: messages 0, 1 and 3; the loss of 2 ends the download, the tracker keeps the range.
    Outcome o;
    ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 10, dir + "/f.jpg", Outcome::onFile, &o),
              ErrorCode::SysCommonErr::Success);
    Bytes first = descriptor(4000, 10);
    // The body is the descriptor and 900 content bytes; the other 3100 of the announced 4000 can't
    // matter, as the gap ends the task first.
    first.resize(first.size() + 900, 0xAB);
    ASSERT_EQ(feed(bulkOf({fileMessage(0, false, first), fileMessage(1, false, Bytes(900, 1)),
                           fileMessage(3, false, Bytes(900, 3))})),
              ULKA_STAT_OK);
    ASSERT_TRUE(o.wait(2000));
    EXPECT_EQ(o.result, ULKA_STAT_SYS_ERR);
    mgr->impl->SendMissedAckPack(KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_FILE);
    // 0x17 = 23 bytes. After the sequence number come 2, the first number missing, a count of one
    // range, and the range itself: start 2, length 1.
    EXPECT_TRUE(sentAck(kTaskFile, "4a 22 17 00 e7 03 00 00 00 00 02 00 00 00 01 02 00 00 00 01 00 00 00"));
    // A list, which waits on a loss: messages 0 and 3 leave the range {1, 2}.
    Outcome list;
    ASSERT_EQ(mgr->startReqFileList(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, Outcome::onList, &list),
              ErrorCode::SysCommonErr::Success);
    // The eight zero bytes stand where the first list message carries its entry count and size.
    Bytes m0 = fileMessage(0, false, Bytes(8, 0));
    // One entry without an extension is 18 bytes long.
    Bytes m3 = fileMessage(3, false, Bytes(18, 0));
    m0[1] = m3[1] = 0x01;  // data of task LIST
    ASSERT_EQ(feed(bulkOf({m0, m3})), ULKA_STAT_OK);
    mgr->impl->SendMissedAckPack(KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_LIST);
    EXPECT_TRUE(sentAck(kTaskList, "4a 02 17 00 e7 03 00 00 00 00 01 00 00 00 01 01 00 00 00 02 00 00 00"));
    // The gap leaves the list task open, so nothing has been reported; a file task ends on the
    // same kind of gap.
    EXPECT_EQ(list.calls.load(), 0);
}

TEST(FileMgrProgress, LineShowsCompletionCountsAndRate) {
    ulka_test::RegisterHostTables();
    FileMgrImpl mgr(nullptr);
    // No download runs here. The test sets the file's size and position and fills the tracker
    // directly, then reads the line printed from them.
    MmapFileBuffer *file = mgr.fileDataHandler->mmap_file_buffer_;
    CommonDataRangeHandler *tracker = mgr.fileDataHandler->range_handler_;
    // Four numbers arrived and two are missing below the highest, which gives the "4 packs" and "2
    // packs" in the line.
    for (uint32_t seq : {0u, 1u, 2u, 5u}) tracker->AddSeqIndex(seq, 0, 0xFFFFFFFF);  // 3 and 4 missing
    file->fdAddrSize = 1000;
    // Sets the position and returns the line printed for it; with a size of 1000, 250 is shown as
    // 25.0%. Calls are not independent, because the rate compares with the call before.
    auto line = [&](uint64_t pos) {
        file->curFilePos = pos;
        ::testing::internal::CaptureStdout();
        mgr.printFileDownloadStatus();
        return ::testing::internal::GetCapturedStdout();
    };
    const std::string tail = "\t recv:\t4 packs\t loss:\t2 packs) \033[0m";
    // Stamped before the first line and after the second, so the window holds the interval the
    // line itself measures, however long a busy machine holds up either call.
    const int64_t t0 = ulka_test::NowMs();
    // No earlier position: no rate.
    EXPECT_NE(line(250).find("\033[0;32m[Complete rate : 25.0%] (--\tkB/s" + tail), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string second = line(750);
    const int64_t elapsed = ulka_test::NowMs() - t0;
    EXPECT_NE(second.find("[Complete rate : 75.0%] ("), std::string::npos) << second;
    EXPECT_NE(second.find(tail), std::string::npos) << second;
    // The rate is left out once more than 600 ms have passed. A slow machine can get there without
    // a fault, so the rate is checked only with some margin below that.
    if (elapsed < 550) {
        // 500 bytes in at least 20 ms: a whole number of at most 25 per millisecond.
        const size_t at = second.find("75.0%] (") + 8;
        // The offset of 8 is the length of "75.0%] (", so this is where the number begins.
        const unsigned long rate = std::strtoul(second.c_str() + at, nullptr, 10);
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(second[at]))) << second;
        EXPECT_LE(rate, 25u) << second;
        EXPECT_NE(second.find("\tkB/s\t recv:"), std::string::npos) << second;
    }
    // Over 600 ms since the last line, or no growth: no rate.
    std::this_thread::sleep_for(std::chrono::milliseconds(650));
    EXPECT_NE(line(900).find("(--\tkB/s"), std::string::npos);
    // The position is 900 again, so this line has no growth, while the one before it had waited
    // too long.
    EXPECT_NE(line(900).find("[Complete rate : 90.0%] (--\tkB/s" + tail), std::string::npos);
    file->fdAddrSize = 0;
    // A size of zero must give 0.0% and not a division by zero.
    EXPECT_NE(line(900).find("[Complete rate : 0.0%]"), std::string::npos);
}

// The whole start-up of a KX09: the advanced-sensing facade opens the bulk channel the media
// arrives on, and the camera manager created in its row lists and downloads.
TEST(MediaOnKx09, StartedVehicleListsAndDownloadsFromTheCamera) {
    ulka_test::RegisterHostTables();
    ulka_test::InstallFakeUsb();
    ulka_test::SimBenchOptions options;
    options.model = simns::Model::kx09();
    options.firewall = true;
    constexpr uint16_t kSensingEpIn = 0x87;  // the facade's advanced-sensing interface
    MediaBench bench(options, kSensingEpIn);
    const simns::MediaEntry photo = jpeg(0x21, 250000, 11);
    // Has to be set before start(), which serves it as soon as the aircraft is up.
    bench.filesAtStart = std::vector<simns::MediaEntry>{photo};
    ASSERT_TRUE(bench.start());
    // Comes before functionalSetUp(), whose work creates the camera manager and the sensing facade
    // checked below.
    registerVehicleModules();
    char tmpl[] = "/tmp/ulka-media-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        Vehicle &vehicle = *bench.vehicle;
        ASSERT_EQ(vehicle.functionalSetUp(), 0);
        ASSERT_NE(vehicle.cameraManager, nullptr);
        ASSERT_NE(vehicle.advancedSensing, nullptr);
        Outcome list;
        ASSERT_EQ(vehicle.cameraManager->startReqFileList(PAYLOAD_INDEX_0, Outcome::onList, &list),
                  ErrorCode::SysCommonErr::Success);
        ASSERT_TRUE(list.wait(8000));
        ASSERT_EQ(list.result, ULKA_STAT_OK);
        ASSERT_EQ(list.package.media.size(), 1u);
        Outcome file;
        const std::string path = dir + "/" + list.package.media[0].fileName;
        ASSERT_EQ(vehicle.cameraManager->startReqFileData(PAYLOAD_INDEX_0, list.package.media[0].fileIndex, path,
                                                          Outcome::onFile, &file),
                  ErrorCode::SysCommonErr::Success);
        ASSERT_TRUE(file.wait(8000));
        EXPECT_EQ(file.result, ULKA_STAT_OK);
        EXPECT_EQ(readFile(path), photo.content);
        unlink(path.c_str());
    }
    // The vehicle, and with it the camera manager, goes while the bench and its link still exist.
    bench.vehicle.reset();
    rmdir(dir.c_str());
}


// A list callback that starts a download from inside (on the bulk receive task) or waits there
// until it is let go.
struct ListThenFile {
    FileMgr *mgr = nullptr;
    std::string path;
    bool hold = false;
    std::atomic<int> listCalls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> letGo{false};
    ErrorCode::ErrorCodeType started = -1;
    Outcome file;
    static void onList(E_UlkaStat, FilePackage, void *self) {
        auto *d = static_cast<ListThenFile *>(self);
        d->listCalls++;
        // With hold set, the callback stays on the bulk task until letGo is true. The test must
        // therefore set letGo in the end, or the task never gets free.
        if (d->hold) {
            d->inside = true;
            while (!d->letGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        // Runs on the task that also receives the file's data, so the start must return before the
        // first message of the file can be taken.
        d->started = d->mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 9, d->path, Outcome::onFile, &d->file);
    }
};

TEST_F(MediaDownload, AListCallbackThatStartsADownloadGetsTheWholeFile) {
    const simns::MediaEntry photo = jpeg(9, 150000, 4);
    serve({photo});
    ListThenFile d;
    d.mgr = mgr.get();
    d.path = dir + "/KRO_9.jpg";
    ulka_test::finishesWithin(60, "a download started inside the list callback", [&] {
        ASSERT_EQ(mgr->startReqFileList(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, ListThenFile::onList, &d),
                  ErrorCode::SysCommonErr::Success);
        ASSERT_TRUE(d.file.wait(20000));
    });
    EXPECT_EQ(d.listCalls.load(), 1);
    // The start was accepted from inside the list's callback, so the list task no longer counted
    // as busy at that point.
    EXPECT_EQ(d.started, ErrorCode::SysCommonErr::Success);
    EXPECT_EQ(d.file.result, ULKA_STAT_OK);
    EXPECT_EQ(d.file.calls.load(), 1);
    EXPECT_EQ(readFile(d.path), photo.content);
}

// Deleted on another thread while its list callback runs on the bulk task: the delete waits for
// that callback, and a new manager takes the bulk frames afterwards.
TEST_F(MediaDownload, ADeleteElsewhereWaitsForTheCallbackOnTheBulkTask) {
    const simns::MediaEntry photo = jpeg(9, 60000, 6);
    serve({photo});
    ListThenFile d;
    // Makes the callback wait instead of starting a download.
    d.hold = true;
    ulka_test::finishesWithin(60, "a delete while a list callback runs", [&] {
        ASSERT_EQ(mgr->startReqFileList(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, ListThenFile::onList, &d),
                  ErrorCode::SysCommonErr::Success);
        // The delete must not begin before the callback is really running; otherwise there would
        // be nothing for it to wait for.
        ASSERT_TRUE(ulka_test::WaitFor([&] { return d.inside.load(); }, 15000));
        std::atomic<bool> deleted{false};
        // The delete needs a thread of its own, since the test's thread has to stay free to let
        // the callback go.
        std::thread deleter([&] {
            mgr.reset();
            deleted = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // 300 ms after the delete began the callback is still held, so a finished delete would
        // mean that the manager went while its callback ran.
        EXPECT_FALSE(deleted.load());
        d.letGo = true;
        deleter.join();
        EXPECT_TRUE(deleted.load());
    });
    EXPECT_EQ(d.listCalls.load(), 1);
    // The bulk task is free again and the old manager has let go of the frames, so this download
    // runs as on a fresh link.
    mgr.reset(new FileMgr(&linker));
    Outcome o;
    const std::string path = dir + "/again.jpg";
    ASSERT_EQ(mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 9, path, Outcome::onFile, &o),
              ErrorCode::SysCommonErr::Success);
    ASSERT_TRUE(o.wait(15000));
    EXPECT_EQ(o.result, ULKA_STAT_OK);
    EXPECT_EQ(readFile(path), photo.content);
}

}  // namespace
