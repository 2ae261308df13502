// The camera manager: positions, forwarding, the lens push and the zoom factor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "payload/camera_manager.h"
#include "payload/payload_fixture.h"
#include "support/watchdog.h"

using namespace payload_test;
using KRO::ULKA::CameraManager;
using KRO::ULKA::CameraModule;
using KRO::ULKA::PAYLOAD_INDEX_0;
using KRO::ULKA::PAYLOAD_INDEX_1;
using KRO::ULKA::PAYLOAD_INDEX_2;
using KRO::ULKA::PayloadIndexType;
using Err = KRO::ULKA::ErrorCode::SysCommonErr;
using namespace std::chrono_literals;

namespace {

// Checks the camera manager on a simulated aircraft: the code a position answers with, the
// forwarding of blocking and callback calls, and the zoom factor worked out from pushed lens
// records. Making a manager binds the lens push and asks the aircraft to start it. A stored record
// counts for 500 ms; after that the zoom factor is requested from the camera. The fixture's
// helpers therefore push a record, use an ISO read to be sure it was handled, and read the factor
// while it is fresh. The last cases make and delete managers, or call them from inside a callback,
// while pushes arrive.
const PayloadIndexType kNoPosition = static_cast<PayloadIndexType>(3);
const sim::CommandKey kLensStart{sim::Link::Acm, 0x05, 0x0B};

class CameraManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bench.start()); }
    // Not part of SetUp, because some tests change the aircraft's model or capture the
    // constructor's output first. Calling it again replaces the manager.
    void makeManager() { manager = std::make_unique<CameraManager>(bench.vehicle.get()); }
    // A manager whose position 0 is set up as "main", where most cases work.
    void makeMainManager() {
        makeManager();
        manager->initCameraModule(PAYLOAD_INDEX_0, "main");
    }
    // The model is not known the moment the manager is made, so it is polled for up to 3 seconds.
    // Tests whose result depends on the model have to wait here before they read a zoom factor.
    bool waitModel(PayloadIndexType index, const std::string &model) {
        auto deadline = std::chrono::steady_clock::now() + 3s;
        while (manager->getCameraVersion(index) != model) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Returns once the link has dealt with every frame the aircraft sent on the ACM line before
    // now: it deals with them in order, so the answer to a request sent after them comes last.
    bool settle(PayloadIndexType index) {
        // The value read is thrown away; what counts is that the answer came. An initialised
        // position is needed, since a refusal would send no request and mark nothing.
        CameraModule::ISO iso = CameraModule::ISO_100;
        return manager->getISOSync(index, iso, 10) == Err::Success;
    }
    // Pushes a lens record and runs `use` once the manager has it, until one run ends within the
    // record's freshness (500 ms) counted from before the push, so that a run on a loaded machine
    // is never taken for stale data. False when no run fitted before the deadline.
    template <typename Use>
    bool withFreshLens(PayloadIndexType index, unsigned position, uint16_t minFocal, uint16_t currentFocal,
                       Use use, size_t length = 51) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Taken before the push, so the measured time is never shorter than the record's real
            // age.
            const auto before = std::chrono::steady_clock::now();
            // A failed push or read ends the helper at once; another round is made only when a run
            // took too long.
            if (!bench.cameras->pushLens(position, minFocal, currentFocal, length) || !settle(index)) return false;
            // `use` may run more than once, so it has to overwrite its results each time and not
            // add to them.
            use();
            // 490 ms leaves a margin of 10 ms below the limit. A slower run is repeated with a new
            // record, and its results are replaced.
            if (std::chrono::steady_clock::now() - before < 490ms) return true;
        }
        return false;
    }
    // The optical zoom factor read while a lens record pushed for it is fresh.
    void expectFreshZoomFactor(PayloadIndexType index, unsigned position, uint16_t minFocal, uint16_t currentFocal,
                               float want) {
        float factor = 0;
        ErrorCode::ErrorCodeType code = -1;
        // A failed ASSERT leaves this helper but not the test that called it; the test then goes
        // on with the failure recorded.
        ASSERT_TRUE(withFreshLens(index, position, minFocal, currentFocal,
                                  [&] { code = manager->getOpticalZoomFactorSync(index, factor, 1); }));
        EXPECT_EQ(code, Err::Success);
        EXPECT_FLOAT_EQ(factor, want);
    }
    // Declared before `manager`, so the manager is destroyed first, while the vehicle it was given
    // still exists.
    Bench bench;
    std::unique_ptr<CameraManager> manager;
};

}  // namespace

TEST_F(CameraManagerTest, ConstructionBindsTheLensPushAndAsksForIt) {
    // Has to be in place before the manager is made, since both messages come from its
    // constructor.
    LiveStdout out;
    makeManager();
    EXPECT_EQ(out.count("...... register result of geting camera pushing : 1"), 1u);
    EXPECT_EQ(out.count("Request start pushing lens info ack = 0"), 1u);
    auto r = bench.requests(kLensStart);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].receiver, 5);
    // The last two bytes, 0x02 and 0x87, name the command under which lens records are pushed; the
    // test with other senders uses the same pair.
    EXPECT_EQ(r[0].data, (sim::Bytes{0x01, 0x00, 0x02, 0x87}));
    // The aircraft's own state shows that the request was understood, not merely sent.
    EXPECT_TRUE(bench.aircraft.state().lensPushRequested);
}

TEST_F(CameraManagerTest, FreshLensPushGivesTheZoomFactorWithoutAskingTheCamera) {
    // The default camera at position 1 is an R11, which has its own minimum focal length. A plain
    // model is put there so that the minimum in the record is used, and it is set before the
    // manager can read the old one.
    sim::Model m = bench.aircraft.model();
    m.cameras[1] = sim::CameraInfo{"plain-cam", {1, 0, 0, 0}};
    bench.aircraft.setModel(m);
    makeManager();
    ASSERT_TRUE(waitModel(PAYLOAD_INDEX_1, "plain-cam"));
    manager->initCameraModule(PAYLOAD_INDEX_1, "zoom");
    LiveStdout out;
    float factor = 0;
    ErrorCode::ErrorCodeType code = -1;
    size_t asked = 0, fromPush = 0, fromLens = 0;
    // The counts are taken as differences inside the run, because the helper may repeat it and
    // earlier rounds would add to the totals.
    ASSERT_TRUE(withFreshLens(PAYLOAD_INDEX_1, 1, 240, 720, [&] {
        const size_t asked0 = bench.requests(cameraKey(0x35)).size();
        const size_t fromPush0 = out.count("Get lens data from pushing data.");
        const size_t fromLens0 = out.count("Getting zoom factor from lens info.");
        code = manager->getOpticalZoomFactorSync(PAYLOAD_INDEX_1, factor, 1);
        asked = bench.requests(cameraKey(0x35)).size() - asked0;
        fromPush = out.count("Get lens data from pushing data.") - fromPush0;
        fromLens = out.count("Getting zoom factor from lens info.") - fromLens0;
    }));
    EXPECT_EQ(code, Err::Success);
    // 720 / 240 = 3.0, worked out from the record with no request to the camera.
    EXPECT_FLOAT_EQ(factor, 3.0f);
    EXPECT_EQ(asked, 0u);
    EXPECT_EQ(fromPush, 1u);
    EXPECT_EQ(fromLens, 1u);

    const size_t asked0 = bench.requests(cameraKey(0x35)).size();
    const size_t fromRequest0 = out.count("Get lens data from cmd request.");
    // Longer than the 500 ms for which a record counts, so the next read has to ask the camera.
    std::this_thread::sleep_for(600ms);
    sim::CameraState s = bench.cameras->state(1);
    // The camera states zoom in hundredths, so 150 is read as 1.5. This differs from the pushed
    // 3.0, which shows where the second factor came from.
    s.zoomLevel = 150;
    bench.cameras->setState(1, s);
    EXPECT_EQ(manager->getOpticalZoomFactorSync(PAYLOAD_INDEX_1, factor, 1), Err::Success);
    EXPECT_FLOAT_EQ(factor, 1.5f);
    EXPECT_EQ(bench.requests(cameraKey(0x35)).size() - asked0, 1u);
    EXPECT_EQ(out.count("Get lens data from cmd request.") - fromRequest0, 1u);
}

TEST_F(CameraManagerTest, R11LensPushUsesItsFixedMinimumFocalLength) {
    makeManager();
    ASSERT_TRUE(waitModel(PAYLOAD_INDEX_1, "R11"));
    manager->initCameraModule(PAYLOAD_INDEX_1, "r11");
    // 711 / 3.0 gives a fixed minimum of 237. With the 100 from the record the factor would have
    // been 7.11.
    expectFreshZoomFactor(PAYLOAD_INDEX_1, 1, 100, 711, 3.0f);
}

TEST_F(CameraManagerTest, ZeroMinimumFocalLengthAsksTheCamera) {
    makeMainManager();
    sim::CameraState s = bench.cameras->state(0);
    // 200 stands for 2.0, a factor the record itself cannot give because its minimum is zero.
    s.zoomLevel = 200;
    bench.cameras->setState(0, s);
    // A minimum of 0 cannot be divided by, so even a fresh record is passed over. No freshness
    // loop is needed: a stale record would lead to the same request.
    ASSERT_TRUE(bench.cameras->pushLens(0, 0, 720));
    ASSERT_TRUE(settle(PAYLOAD_INDEX_0));
    float factor = 0;
    EXPECT_EQ(manager->getOpticalZoomFactorSync(PAYLOAD_INDEX_0, factor, 1), Err::Success);
    EXPECT_FLOAT_EQ(factor, 2.0f);
    EXPECT_EQ(bench.requests(cameraKey(0x35)).size(), 1u);
}

TEST_F(CameraManagerTest, LensPushesOfOtherSendersAndLengths) {
    makeMainManager();
    float factor = 0;
    // From an application, not a camera: ignored.
    sim::Bytes record(51, 0);
    // With these two bytes the record would give 200 / 100 = 2.0 if it were accepted.
    record[23] = 100;
    record[27] = 200;
    ASSERT_TRUE(bench.aircraft.sendV1(0x02, bench.aircraft.programId(), 0x02, 0x87, record));
    ASSERT_TRUE(settle(PAYLOAD_INDEX_0));
    // The camera stops answering zoom requests. A time-out below then means that no record was
    // stored, and a success in the later cases can come only from a push.
    bench.aircraft.setFaults(cameraKey(0x35), [] {
        sim::Faults f;
        f.silent = true;
        return f;
    }());
    EXPECT_EQ(manager->getOpticalZoomFactorSync(PAYLOAD_INDEX_0, factor, 1), Err::ReqTimeout);

    // The minimum is 50 and the current length 200, so a record that holds both gives 4.0 at 60,
    // 51 or 29 bytes. At 24 bytes it ends after byte 23, before the current length at byte 27, and
    // 0 / 50 gives 0.
    struct Case {
        size_t length;
        float factor;
    } cases[] = {{60, 4.0f}, {51, 4.0f}, {29, 4.0f}, {24, 0.0f}};
    for (const Case &c : cases) {
        ErrorCode::ErrorCodeType code = -1;
        ASSERT_TRUE(withFreshLens(
            PAYLOAD_INDEX_0, 0, 50, 200,
            [&] {
                // Reset before each read, so that a factor of 0 must have been written by the
                // call.
                factor = -1;
                code = manager->getOpticalZoomFactorSync(PAYLOAD_INDEX_0, factor, 1);
            },
            c.length))
            << c.length;
        if (c.factor > 0) {
            EXPECT_EQ(code, Err::Success) << c.length;
            EXPECT_FLOAT_EQ(factor, c.factor) << c.length;
        } else {
            // Too short to carry the current focal length: it reads as 0.
            EXPECT_EQ(code, Err::Success) << c.length;
            EXPECT_FLOAT_EQ(factor, 0.0f);
        }
    }
}

TEST_F(CameraManagerTest, NoPushReachesADestroyedManager) {
    makeManager();
    manager.reset();
    // These records would give 200 / 50 = 4.0. They arrive while no manager exists, and the sleep
    // lets the link handle them before the next one is made.
    ASSERT_TRUE(bench.cameras->pushLens(0, 50, 200));
    ASSERT_TRUE(bench.cameras->pushLens(1, 50, 200));
    std::this_thread::sleep_for(200ms);
    makeMainManager();
    // 100 / 50 = 2.0, so an old record that had survived would show as 4.0.
    expectFreshZoomFactor(PAYLOAD_INDEX_0, 0, 50, 100, 2.0f);
}

TEST_F(CameraManagerTest, MissingPositionAnswersAllocMemoryFailedOnce) {
    makeManager();
    // The log is emptied so that the count at the end covers just the calls below.
    bench.clearLog();
    EXPECT_EQ(manager->initCameraModule(kNoPosition, "x"), Err::AllocMemoryFailed);
    EXPECT_EQ(manager->setISOSync(kNoPosition, CameraModule::ISO_400, 1), Err::AllocMemoryFailed);
    CameraModule::ISO iso = CameraModule::ISO_100;
    EXPECT_EQ(manager->getISOSync(kNoPosition, iso, 1), Err::AllocMemoryFailed);
    // The output keeps the caller's value when there is no module, and so does the name further
    // down.
    EXPECT_EQ(iso, CameraModule::ISO_100);
    float factor = 0;
    EXPECT_EQ(manager->getOpticalZoomFactorSync(kNoPosition, factor, 1), Err::AllocMemoryFailed);
    // The text getters have no error code to return, so a missing position gives this word.
    EXPECT_EQ(manager->getCameraVersion(kNoPosition), "UNKNOWN");
    EXPECT_EQ(manager->getFirmwareVersion(kNoPosition), "UNKNOWN");
    std::string name = "kept";
    EXPECT_EQ(manager->getCameraModuleName(kNoPosition, name), Err::AllocMemoryFailed);
    EXPECT_EQ(name, "kept");

    // Getters still pass a value along with the error. The expected 65535 and 255 are the values
    // of the enums' unknown entries, converted to int.
    Result<int> iso2, focus, shutter;
    Result<> set;
    manager->getISOAsync(kNoPosition, Result<int>::onValue<CameraModule::ISO>, &iso2);
    manager->getFocusModeAsync(kNoPosition, Result<int>::onValue<CameraModule::FocusMode>, &focus);
    manager->getShutterSpeedAsync(kNoPosition, Result<int>::onValue<CameraModule::ShutterSpeed>, &shutter);
    manager->setModeAsync(kNoPosition, CameraModule::PLAYBACK, Result<>::onCode, &set);
    // A missing callback has to be tolerated on the error path too; the test passes if this call
    // simply returns.
    manager->setModeAsync(kNoPosition, CameraModule::PLAYBACK, nullptr, nullptr);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(iso2.calls.load(), 1);
    EXPECT_EQ(iso2.value, 65535);
    EXPECT_EQ(focus.value, 65535);
    EXPECT_EQ(shutter.value, 255);
    EXPECT_EQ(set.calls.load(), 1);
    EXPECT_EQ(set.code, Err::AllocMemoryFailed);
    EXPECT_EQ(bench.cameraCommands(), 0u);
}

TEST_F(CameraManagerTest, UninitialisedPositionIsTheModulesRefusal) {
    makeManager();
    // The position exists but is not set up, so the module refuses. This code differs from the one
    // for a position without a module.
    EXPECT_EQ(manager->setISOSync(PAYLOAD_INDEX_0, CameraModule::ISO_400, 1), Err::ReqNotSupported);
    EXPECT_EQ(manager->initCameraModule(PAYLOAD_INDEX_0, "main"), Err::Success);
    EXPECT_EQ(manager->setISOSync(PAYLOAD_INDEX_0, CameraModule::ISO_400, 1), Err::Success);
    EXPECT_EQ(manager->deinitCameraModule(PAYLOAD_INDEX_0), Err::Success);
    EXPECT_EQ(manager->setISOSync(PAYLOAD_INDEX_0, CameraModule::ISO_800, 1), Err::ReqNotSupported);
    // Of the three settings just the middle one reached the camera; those before initialising and
    // after deinitialising were stopped locally.
    EXPECT_EQ(bench.requests(cameraKey(0x2A)).size(), 1u);
}

TEST_F(CameraManagerTest, TapZoomMultiplierOnlyOneToFive) {
    makeMainManager();
    // 0 and 6 lie just outside the accepted range on either side.
    for (uint8_t bad : {uint8_t{0}, uint8_t{6}}) {
        EXPECT_EQ(manager->setTapZoomMultiplierSync(PAYLOAD_INDEX_0, bad, 1), Err::AllocMemoryFailed);
        Result<> r;
        manager->setTapZoomMultiplierAsync(PAYLOAD_INDEX_0, bad, Result<>::onCode, &r);
        // Read without waiting: a refused value is reported before the asynchronous call returns.
        EXPECT_EQ(r.calls.load(), 1);
        EXPECT_EQ(r.code, Err::AllocMemoryFailed);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bench.cameraCommands(), 0u);
    // The upper end of the range is still accepted, and the camera's state confirms that the value
    // arrived.
    EXPECT_EQ(manager->setTapZoomMultiplierSync(PAYLOAD_INDEX_0, 5, 1), Err::Success);
    EXPECT_EQ(bench.cameras->state(0).tapZoomMultiplier, 5);
}

TEST_F(CameraManagerTest, NamesAndIndexes) {
    makeManager();
    // No position has this number, so the 0 below must have been written by the lookup.
    uint8_t index = 9;
    // Uninitialised modules share this name; the search returns the first of them.
    EXPECT_EQ(manager->getCameraModuleIndex("uninitialized_camera", index), Err::Success);
    EXPECT_EQ(index, 0);
    manager->initCameraModule(PAYLOAD_INDEX_2, "side");
    EXPECT_EQ(manager->getCameraModuleIndex("side", index), Err::Success);
    EXPECT_EQ(index, 2);
    // A name that no module has is an error, not a default position.
    EXPECT_EQ(manager->getCameraModuleIndex("nobody", index), Err::AllocMemoryFailed);
    bool enable = false;
    EXPECT_EQ(manager->getCameraModuleEnable(PAYLOAD_INDEX_2, enable), Err::Success);
    EXPECT_TRUE(enable);
    // Puts back both the default name and the disabled state, which the calls below check at
    // position 2.
    manager->deinitAllCameraModule();
    std::string name;
    EXPECT_EQ(manager->getCameraModuleName(PAYLOAD_INDEX_2, name), Err::Success);
    EXPECT_EQ(name, "uninitialized_camera");
    EXPECT_EQ(manager->getCameraModuleEnable(PAYLOAD_INDEX_2, enable), Err::Success);
    EXPECT_FALSE(enable);
}

TEST_F(CameraManagerTest, ForwardsBothFormsAndVersionTexts) {
    makeManager();
    ASSERT_TRUE(waitModel(PAYLOAD_INDEX_0, "ulka-sim-cam"));
    // No camera sits at position 2, so its version stays unknown even after the others have been
    // read.
    EXPECT_EQ(manager->getCameraVersion(PAYLOAD_INDEX_2), "UNKNOWN");
    EXPECT_EQ(manager->getFirmwareVersion(PAYLOAD_INDEX_0), "1.2.3.4");
    EXPECT_TRUE(waitModel(PAYLOAD_INDEX_1, "R11"));
    manager->initCameraModule(PAYLOAD_INDEX_0, "main");
    // Set with the blocking form and read with the callback form, so both must agree; 19 is P_1_0
    // as a number.
    EXPECT_EQ(manager->setExposureCompensationSync(PAYLOAD_INDEX_0, CameraModule::P_1_0, 1), Err::Success);
    Result<int> ev;
    manager->getExposureCompensationAsync(PAYLOAD_INDEX_0, Result<int>::onValue<CameraModule::ExposureCompensation>, &ev);
    ASSERT_TRUE(ev.wait(2s));
    EXPECT_EQ(ev.value, 19);
    Result<> shot;
    manager->setShootPhotoModeAsync(PAYLOAD_INDEX_0, CameraModule::INTERVAL, Result<>::onCode, &shot);
    // The answer is awaited before the camera's state is read, as the mode is not stored there
    // until the request has been handled.
    ASSERT_TRUE(shot.wait(3s));
    EXPECT_EQ(bench.cameras->state(0).capture[0], 6);
    // No camera at position 2: the media processor refuses it.
    EXPECT_EQ(manager->obtainDownloadRightSync(PAYLOAD_INDEX_2, true, 1),
              ErrorCode::getErrorCode(ErrorCode::CameraModule, ErrorCode::CameraCommon, 0xE3));
}

TEST_F(CameraManagerTest, LensHandlerRefusesWhatItCannotPlace) {
    LiveStdout out;
    // An empty module list stands in for the user data, so the handler can be called without a
    // manager.
    std::vector<CameraModule *> none;
    T_CmdInfo info{};
    info.sender = 0x41;
    uint8_t data[51] = {};
    // A null info and a null module list are refused with the same message, which is why it is
    // counted twice. Both checks must come before the pointers are used.
    EXPECT_EQ(KRO::ULKA::getCameraLensPushing(nullptr, nullptr, data, &none), ULKA_STAT_SYS_ERR);
    EXPECT_EQ(KRO::ULKA::getCameraLensPushing(nullptr, &info, data, nullptr), ULKA_STAT_SYS_ERR);
    EXPECT_EQ(out.count("cmdInfo is a null value"), 2u);
    // The sender used earlier for a record from an application; no camera position belongs to it.
    info.sender = 0x02;
    EXPECT_EQ(KRO::ULKA::getCameraLensPushing(nullptr, &info, data, &none), ULKA_STAT_SYS_ERR);
    // A known sender with no module there: accepted, nothing stored.
    info.sender = 0x81;
    info.dataLen = sizeof data;
    EXPECT_EQ(KRO::ULKA::getCameraLensPushing(nullptr, &info, data, &none), ULKA_STAT_OK);
}

namespace {

// An ISO read's callback that reads once more, or deletes the manager it came through.
struct CallsBack {
    // Atomic because the receive task clears it while the test thread polls it.
    std::atomic<CameraManager *> manager{nullptr};
    bool deletes = false;
    std::atomic<int> calls{0};
    std::atomic<int> again{0};
    static void onIso(ErrorCode::ErrorCodeType c, CameraModule::ISO, KRO::ULKA::UserData u) {
        auto *d = static_cast<CallsBack *>(u);
        // The count goes up for successful answers alone, and the first of them is the one that
        // acts. A failed read leaves it at 0, so the waiting test times out.
        if (c == Err::Success && d->calls.fetch_add(1) == 0) {
            if (d->deletes) {
                // The pointer is cleared before the delete starts, so the test does not find the
                // address of a manager that is going away.
                delete d->manager.exchange(nullptr);
            } else {
                // The second read has its own callback, so it does not start a third.
                d->manager.load()->getISOAsync(PAYLOAD_INDEX_0, onAgain, u);
            }
        }
    }
    static void onAgain(ErrorCode::ErrorCodeType c, CameraModule::ISO, KRO::ULKA::UserData u) {
        if (c == Err::Success) static_cast<CallsBack *>(u)->again.fetch_add(1);
    }
};

// Polls until the counter reaches `want` and returns false once the timeout has passed. The
// counter is looked at before the clock, so a count already reached succeeds even with a timeout
// of zero.
bool waitCount(const std::atomic<int> &n, int want, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (n.load() < want) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

// Inside an answer on the link's receive task the manager is asked again; that answer arrives,
// and so does the next lens push.
TEST_F(CameraManagerTest, ACallbackThatAsksAgainGetsItsAnswerAndPushesGoOn) {
    makeMainManager();
    CallsBack d;
    d.manager = manager.get();
    // The nested read is made on the task that also receives its answer. If the manager blocked
    // there, the answer could not come in, so the wait is bounded.
    ulka_test::finishesWithin(30, "an ISO read from inside an ISO answer", [&] {
        manager->getISOAsync(PAYLOAD_INDEX_0, CallsBack::onIso, &d);
        ASSERT_TRUE(waitCount(d.again, 1, 10s));
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(d.calls.load(), 1);
    EXPECT_EQ(d.again.load(), 1);
    // 150 / 50 = 3.0 from a new push shows that the receive task is still working after the nested
    // call.
    expectFreshZoomFactor(PAYLOAD_INDEX_0, 0, 50, 150, 3.0f);
}

// The manager deleted inside an answer on the receive task: the delete returns (it waits for no
// push on its own thread), and a new manager gets the next push and its answers.
TEST_F(CameraManagerTest, ACallbackThatDeletesTheManagerReturnsAndTheNextManagerGetsThePushes) {
    makeMainManager();
    CallsBack d;
    d.deletes = true;
    // The callback becomes the owner, so the fixture must not delete the manager as well.
    CameraManager *first = manager.release();
    d.manager = first;
    ulka_test::finishesWithin(30, "a manager deleted inside its answer", [&] {
        // Called through `first`, because the callback may clear `d.manager` from the receive task
        // at any moment.
        first->getISOAsync(PAYLOAD_INDEX_0, CallsBack::onIso, &d);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Pushes begin once the answer has been counted and go on until the pointer is
            // cleared, so records can arrive while the manager is being deleted.
            if (d.calls.load() == 1 && bench.cameras->pushLens(0, 50, 100) && d.manager.load() == nullptr) break;
            std::this_thread::sleep_for(10ms);
        }
    });
    ASSERT_EQ(d.calls.load(), 1);
    ASSERT_EQ(d.manager.load(), nullptr);
    makeMainManager();
    expectFreshZoomFactor(PAYLOAD_INDEX_0, 0, 50, 100, 2.0f);
}

// Lens pushes keep arriving on the receive task while managers are made and deleted on this
// thread: a delete waits for a push being stored, and no push reaches a manager that went
// (AddressSanitizer and ThreadSanitizer watch the modules' memory).
TEST_F(CameraManagerTest, LensPushesWhileManagersComeAndGoReachOnlyLiveOnes) {
    std::atomic<bool> done{false};
    std::atomic<int> pushed{0};
    // Runs beside the making and deleting of managers and touches just the bench and the two
    // atomics, not `manager`, which belongs to the test thread.
    std::thread pusher([&] {
        unsigned i = 0;
        while (!done.load()) {
            // Alternates between positions 0 and 1, with the same factor of 100 / 50 = 2.0 each
            // time. A push that could not be sent is not counted.
            if (bench.cameras->pushLens(i++ % 2, 50, 100)) pushed.fetch_add(1);
            std::this_thread::sleep_for(2ms);
        }
    });
    ulka_test::finishesWithin(120, "managers made and deleted under lens pushes", [&] {
        for (int round = 0; round < 4; ++round) {
            makeManager();
            manager.reset();
        }
    });
    // The thread has to be stopped and joined before the last check, so that none of its records
    // replaces the one pushed there.
    done = true;
    pusher.join();
    // With no push sent, the rounds above would have proved nothing.
    EXPECT_GT(pushed.load(), 0);
    makeMainManager();
    // 100 / 40 = 2.5 differs from the 2.0 of the thread's records, so a leftover one would be
    // noticed.
    expectFreshZoomFactor(PAYLOAD_INDEX_0, 0, 40, 100, 2.5f);
}
