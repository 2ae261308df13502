// Payload-SDK devices through the flight controller, against the simulated payload device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kiv/kiv_pipeline.h"
#include "payload/brem_manager.h"
#include "payload/payload_fixture.h"
#include "support/watchdog.h"

using namespace payload_test;
using KRO::ULKA::BREMManager;
using KRO::ULKA::BREMModule;
using KRO::ULKA::KivClient;
using KRO::ULKA::PAYLOAD_INDEX_0;
using KRO::ULKA::PAYLOAD_INDEX_1;
using KRO::ULKA::PAYLOAD_INDEX_2;
using KRO::ULKA::PayloadIndexType;
using KRO::ULKA::RecvContainer;
using Err = KRO::ULKA::ErrorCode::SysCommonErr;
using namespace std::chrono_literals;

namespace {

// Runs the payload-device manager against a simulated bench and checks both ends: the codes and
// callbacks a caller gets, and the frames or device state the simulator recorded. A test makes the
// manager, initialises a position so that it accepts calls, and then sends settings or
// pass-through data. Answers to settings arrive from the link, so asynchronous results are waited
// for. Pushes are not sent at all: tests take the subscribed handler and call it with a hand-built
// container. The later cases set again, resubscribe or delete the manager from inside a callback,
// and use call counts to show that nothing is delivered twice or to a dead module.
const sim::CommandKey kWidget{sim::Link::Serial, 0x01, 0x30};
// Frames under this key ask for no acknowledgement, so tests have to look them up in the bench
// log; a widget setting is judged by its answer.
const sim::CommandKey kPassThrough{sim::Link::Serial, 0x00, 0xFB};

// Gives the error code expected when a device answers with the result byte `raw`, so a byte such
// as 0xE4 is compared in the form the manager reports it.
ErrorCode::ErrorCodeType deviceCode(uint8_t raw) {
    return ErrorCode::getErrorCode(ErrorCode::BREMModule, ErrorCode::BREMCommon, raw);
}

// A pushed frame as the older interface hands it over: `len` counts 16 more than the data.
RecvContainer container(const sim::Bytes &data, size_t claimedLen) {
    // `claimedLen` is separate from the real size of `data`, so a test can build a container whose
    // length disagrees with its content.
    RecvContainer c;
    // Bytes after the copied data read as zero, so a handler that goes by a too large length sees
    // the same content on every run.
    std::memset(&c, 0, sizeof c);
    // The copy stops at the array's capacity, so oversized test data cannot overrun the container.
    std::memcpy(c.recvData.raw_ack_array, data.data(), std::min(data.size(), sizeof c.recvData.raw_ack_array));
    // A claim of 14 bytes is stored as 30; the handler has to take the 16 off again before it
    // compares lengths.
    c.recvInfo.len = static_cast<uint16_t>(claimedLen + 16);
    return c;
}

// Two header bytes are followed by records of 6 bytes, so 2 records make 2 + 2 * 6 = 14 bytes.
// `records` sets how many are really there, while `local` is just what the header says, so the two
// can be made to disagree.
sim::Bytes widgetPush(uint8_t total, uint8_t local, size_t records) {
    sim::Bytes d{total, local};
    for (size_t i = 0; i < records; ++i) {
        // The first byte cycles through 1 to 5, the second is the record's index, and the last
        // four are filled with the value below.
        sim::Bytes rec{static_cast<uint8_t>(1 + i % 5), static_cast<uint8_t>(i), 0, 0, 0, 0};
        // Values are 0, -1000, -2000 and so on, in little-endian order. They are negative so that
        // a decoder that loses the sign is noticed. The negation is done on a signed number before
        // the cast, which keeps the bit pattern well defined.
        sim::putLe32(&rec[2], static_cast<uint32_t>(-static_cast<int32_t>(i * 1000)));
        d.insert(d.end(), rec.begin(), rec.end());
    }
    return d;
}

struct WidgetSink {
    std::atomic<int> calls{0};
    std::vector<BREMModule::BREMWidgetInfo> widgets;
    static void on(std::vector<BREMModule::BREMWidgetInfo> w, KRO::ULKA::UserData u) {
        auto *s = static_cast<WidgetSink *>(u);
        // The list is stored before the count goes up, so a test that has seen the new count also
        // finds the widgets that belong to it.
        s->widgets = std::move(w);
        s->calls++;
    }
};

// Keeps a copy of the bytes of the latest call, so the checks do not depend on how long the
// pointer passed to the callback stays valid. An earlier call's bytes are replaced, not added to.
struct DataSink {
    std::atomic<int> calls{0};
    sim::Bytes data;
    static void on(uint8_t *d, uint16_t n, KRO::ULKA::UserData u) {
        auto *s = static_cast<DataSink *>(u);
        s->data.assign(d, d + n);
        s->calls++;
    }
};

// `manager` is declared after `bench`, so it is destroyed first, while the vehicle it was given
// still exists. A test that deletes the manager itself has to empty the pointer with reset() or
// release().
class BremTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bench.start());
        bench.addLegacyLinker();
    }
    // Kept out of SetUp so that a test can capture the constructor's output or set link faults
    // first, and can make a second manager after the first has gone.
    void makeManager() { manager = std::make_unique<BREMManager>(bench.vehicle.get()); }
    Bench bench;
    std::unique_ptr<BREMManager> manager;
};

}  // namespace

TEST_F(BremTest, WidgetSettingAndItsReply) {
    makeManager();
    // A default device state is put at position 2 so that something answers there too.
    sim::PayloadDeviceState third;
    bench.device->setState(2, third);
    manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
    manager->initBREMModule(PAYLOAD_INDEX_2, "light");
    EXPECT_EQ(manager->configureWidgetValueSync(PAYLOAD_INDEX_0, 3, BREMModule::SWITCH, 1, 1), Err::Success);
    EXPECT_EQ(manager->configureWidgetValueSync(PAYLOAD_INDEX_2, 3, BREMModule::SWITCH, 1, 1), Err::Success);
    auto reqs = bench.requests(kWidget);
    ASSERT_EQ(reqs.size(), 2u);
    // After 0x46 comes the position counted from 1, so PAYLOAD_INDEX_0 is sent as 0x01 and
    // PAYLOAD_INDEX_2 as 0x03 in the next check. Then come the widget type, the widget index 3 and
    // the value 1 as four little-endian bytes.
    EXPECT_EQ(reqs[0].data, (sim::Bytes{0x46, 0x01, 0x02, 0x03, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(reqs[1].data, (sim::Bytes{0x46, 0x03, 0x02, 0x03, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bench.device->state(0).widgets.at(3).value, 1);

    Result<> r;
    // A negative value has to survive the trip through the four value bytes with its sign; the
    // device state below shows whether it did.
    manager->configureWidgetValueAsync(PAYLOAD_INDEX_0, 7, BREMModule::RANGE, -20, Result<>::onCode, &r);
    ASSERT_TRUE(r.wait(2s));
    EXPECT_EQ(r.code, Err::Success);
    EXPECT_EQ(bench.device->state(0).widgets.at(7).value, -20);
}

TEST_F(BremTest, ShortAndRefusingAnswers) {
    makeManager();
    manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
    // The third answer byte is the result, so an answer of two bytes or none is an unpack
    // mismatch. 0xE4 there becomes the device's error code. 0x00 is a success, and the two extra
    // bytes after it are ignored.
    struct Case {
        sim::Bytes answer;
        ErrorCode::ErrorCodeType code;
    } cases[] = {
        {{0x46, 0x01}, Err::UnpackDataMismatch},
        {{}, Err::UnpackDataMismatch},
        {{0x46, 0x01, 0xE4}, deviceCode(0xE4)},
        {{0x46, 0x01, 0x00, 0x99, 0x98}, Err::Success},
    };
    for (const Case &c : cases) {
        // A fresh state is set in each round, so widget values and the override of the round
        // before do not carry over. Both the blocking and the callback form must then read the
        // same answer alike.
        sim::PayloadDeviceState s;
        s.answerOverride = c.answer;
        bench.device->setState(0, s);
        EXPECT_EQ(manager->configureWidgetValueSync(PAYLOAD_INDEX_0, 1, BREMModule::BUTTON, 1, 1), c.code);
        Result<> r;
        manager->configureWidgetValueAsync(PAYLOAD_INDEX_0, 1, BREMModule::BUTTON, 1, Result<>::onCode, &r);
        ASSERT_TRUE(r.wait(2s));
        // The answer's size is printed on a failure to tell which of the four cases it was.
        EXPECT_EQ(r.code, c.code) << c.answer.size();
    }
}

TEST_F(BremTest, TimeoutReachesTheCallbackOnce) {
    makeManager();
    // The module is initialised so that the request passes the local check and goes out, but no
    // device answers at position 1. Without this step the result would be a refusal and not a
    // time-out.
    manager->initBREMModule(PAYLOAD_INDEX_1, "absent");
    EXPECT_EQ(manager->configureWidgetValueSync(PAYLOAD_INDEX_1, 1, BREMModule::SWITCH, 0, 1), Err::ReqTimeout);
    Result<> r;
    manager->configureWidgetValueAsync(PAYLOAD_INDEX_1, 1, BREMModule::SWITCH, 0, Result<>::onCode, &r);
    ASSERT_TRUE(r.wait(3s));
    EXPECT_EQ(r.code, Err::ReqTimeout);
    // Extra time for a second, unwanted callback to show up before the calls are counted.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(r.calls.load(), 1);
}

// Each callback hears its own request's outcome, also across the 32-slot cycle and while
// slow requests are still waiting.
TEST_F(BremTest, EachAnswerReachesItsOwnRequest) {
    makeManager();
    manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
    manager->initBREMModule(PAYLOAD_INDEX_1, "absent");
    Result<> slow;
    // Sent first so that it occupies a slot while the fast requests below run through the others.
    manager->configureWidgetValueAsync(PAYLOAD_INDEX_1, 1, BREMModule::SWITCH, 0, Result<>::onCode, &slow);
    // The results are held by pointer because their addresses are handed to callbacks; the vector
    // may move its elements when it grows, but not the objects they point to.
    std::vector<std::unique_ptr<Result<>>> fast;
    // 40 requests cannot fit into 32 slots without reusing some, so the cycle also has to pass the
    // slot that the slow request still holds.
    for (int i = 0; i < 40; ++i) {
        fast.push_back(std::make_unique<Result<>>());
        manager->configureWidgetValueAsync(PAYLOAD_INDEX_0, static_cast<uint8_t>(i), BREMModule::RANGE, i,
                                           Result<>::onCode, fast.back().get());
        // Waiting for each answer frees its slot before the next request, so the slots do not run
        // out.
        ASSERT_TRUE(fast.back()->wait(2s)) << i;
    }
    ASSERT_TRUE(slow.wait(3s));
    // Leaves time for a late or repeated callback, which the counts below would reveal in the slow
    // request and in the fast ones.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(slow.calls.load(), 1);
    EXPECT_EQ(slow.code, Err::ReqTimeout);
    for (auto &f : fast) {
        EXPECT_EQ(f->calls.load(), 1);
        EXPECT_EQ(f->code, Err::Success);
    }
}

TEST_F(BremTest, AllSlotsWaitingRefusesTheNextSetting) {
    makeManager();
    manager->initBREMModule(PAYLOAD_INDEX_1, "absent");
    // The link is declared before the module that points to it, so it is destroyed after it.
    KRO::ULKA::PayloadLink link(bench.vehicle.get());
    // A module made outside the manager lets the test take slots directly.
    BREMModule module(&link, PAYLOAD_INDEX_0, "loose", true);
    std::vector<BREMModule::UCBRetCodeHandler *> slots;
    // Takes slots without sending anything, so no answer or time-out comes along to free one
    // during the test.
    for (int i = 0; i < 32; ++i) slots.push_back(module.allocUCBHandler(nullptr, nullptr));
    for (auto *s : slots) EXPECT_NE(s, nullptr);
    // The 33rd request for a slot gets a null pointer; a waiting slot is not taken over.
    EXPECT_EQ(module.allocUCBHandler(nullptr, nullptr), nullptr);
    Result<> r;
    module.configureWidgetValueAsync(1, BREMModule::SWITCH, 1, Result<>::onCode, &r);
    // There is no wait here: with no slot free, the callback has to run before the call returns.
    EXPECT_EQ(r.calls.load(), 1);
    EXPECT_EQ(r.code, Err::AllocMemoryFailed);
    std::this_thread::sleep_for(100ms);
    // The refusal has to come before sending, otherwise the device would act on a setting whose
    // answer nobody can receive.
    EXPECT_TRUE(bench.requests(kWidget).empty());
}

TEST_F(BremTest, PassThroughRefusesMoreThan255Bytes) {
    makeManager();
    LiveStdout out;
    std::vector<uint8_t> data(300);
    // The bytes count up and wrap after 255, so a shifted or cut payload would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    // The length is acceptable here, so the refusal comes from the missing initialisation alone.
    EXPECT_EQ(manager->sendDataToBREM(PAYLOAD_INDEX_0, data.data(), 10), Err::ReqNotSupported);
    EXPECT_EQ(out.count("BREM module [0] is not initialized, this function is not supported now."), 1u);
    manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
    EXPECT_EQ(manager->sendDataToBREM(PAYLOAD_INDEX_0, data.data(), 300), Err::InstInitParamInvalid);
    // 256 is the smallest refused length and 255 the largest accepted one, so the two calls pin
    // the limit from both sides.
    EXPECT_EQ(manager->sendDataToBREM(PAYLOAD_INDEX_0, data.data(), 256), Err::InstInitParamInvalid);
    EXPECT_EQ(manager->sendDataToBREM(PAYLOAD_INDEX_0, data.data(), 255), Err::Success);
    // The first wait gives the accepted frame time to arrive and the sleep gives any frame of the
    // refused calls the same chance. The log is then read again, so exactly one frame means that
    // the refused data was not sent even in part.
    auto frames = bench.waitRequests(kPassThrough, 1, 1s);
    std::this_thread::sleep_for(100ms);
    frames = bench.requests(kPassThrough);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, sim::Bytes(data.begin(), data.begin() + 255));
    EXPECT_FALSE(frames[0].wantsAck());
    EXPECT_EQ(bench.device->passThrough().size(), 1u);
}

TEST_F(BremTest, WidgetPushesAreCheckedAgainstTheirContainer) {
    makeManager();
    manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
    WidgetSink sink;
    ASSERT_EQ(manager->subscribeBREMWidgetValues(PAYLOAD_INDEX_0, WidgetSink::on, &sink), Err::Success);
    // Calling the handler directly lets the test pass lengths that do not fit the data, and it
    // runs the callback on this thread, so the sink can be read right after.
    KRO::ULKA::VehicleCallBackHandler *h = manager->getSubscribeWidgetValuesHandler(PAYLOAD_INDEX_0);
    ASSERT_NE(h, nullptr);
    LiveStdout out;

    // Two records need 2 + 2 * 6 = 14 bytes, which is exactly the claimed length, so this push is
    // accepted.
    h->callback(bench.vehicle.get(), container(widgetPush(5, 2, 2), 14), h->userData);
    ASSERT_EQ(sink.calls.load(), 1);
    ASSERT_EQ(sink.widgets.size(), 2u);
    EXPECT_EQ(sink.widgets[1].index, 1);
    EXPECT_EQ(sink.widgets[1].value, -1000);

    // Refused in turn: 13 bytes where two records need 14; 1 byte, less than the header; 31
    // records, whose 188 bytes agree with the count but exceed the limit of 30; and a count of 3,
    // which needs 20 bytes, with 14 claimed.
    struct Bad {
        sim::Bytes data;
        size_t claimed;
    } bad[] = {
        {widgetPush(5, 2, 2), 13},
        {widgetPush(5, 2, 2), 1},
        {widgetPush(31, 31, 31), 2 + 31 * 6},
        {widgetPush(5, 3, 2), 14},
    };
    for (const Bad &b : bad) h->callback(bench.vehicle.get(), container(b.data, b.claimed), h->userData);
    EXPECT_EQ(out.count("Received wrong data length."), 4u);
    // A bad push is dropped whole: the sink is not called even for the records that would have
    // fitted.
    EXPECT_EQ(sink.calls.load(), 1);

    // The largest push: 30 records, 182 bytes.
    h->callback(bench.vehicle.get(), container(widgetPush(30, 30, 30), 182), h->userData);
    EXPECT_EQ(sink.calls.load(), 2);
    EXPECT_EQ(sink.widgets.size(), 30u);
    // The handler pointer taken earlier is used again after this call; it can still be called but
    // no longer reaches the sink.
    EXPECT_EQ(manager->unsubscribeWidgetValues(PAYLOAD_INDEX_0), Err::Success);
    h->callback(bench.vehicle.get(), container(widgetPush(5, 2, 2), 14), h->userData);
    EXPECT_EQ(sink.calls.load(), 2);
}

TEST_F(BremTest, PassThroughPushesAreClampedToTheirContainer) {
    makeManager();
    manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
    DataSink sink;
    // A null callback is refused when subscribing, so it does not wait there for the first push.
    EXPECT_EQ(manager->subscribeBREMCommonication(PAYLOAD_INDEX_0, nullptr, nullptr), Err::UserCallbackInvalid);
    ASSERT_EQ(manager->subscribeBREMCommonication(PAYLOAD_INDEX_0, DataSink::on, &sink), Err::Success);
    auto *h = manager->getCommunicationHandler(PAYLOAD_INDEX_0);
    ASSERT_NE(h, nullptr);
    h->callback(bench.vehicle.get(), container(sim::Bytes{1, 2, 3}, 3), h->userData);
    EXPECT_EQ(sink.data, (sim::Bytes{1, 2, 3}));
    // The handler sees a claim of 1000 and cannot know how much was really filled in, so the 300
    // bytes delivered show that it cuts the claim to what the container can hold.
    h->callback(bench.vehicle.get(), container(sim::Bytes(300, 7), 1000), h->userData);
    EXPECT_EQ(sink.data.size(), 300u);
    EXPECT_EQ(sink.calls.load(), 2);
}

TEST_F(BremTest, DecodeHandlersOfADestroyedModuleDoNothing) {
    makeManager();
    manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
    WidgetSink sink;
    manager->subscribeBREMWidgetValues(PAYLOAD_INDEX_0, WidgetSink::on, &sink);
    // The handler is copied by value because the original is reached through the manager, which is
    // about to go. The copy keeps the old `userData`, so the call below must find out that the
    // module is gone without touching its memory.
    KRO::ULKA::VehicleCallBackHandler h = *manager->getSubscribeWidgetValuesHandler(PAYLOAD_INDEX_0);
    manager.reset();
    h.callback(bench.vehicle.get(), container(widgetPush(5, 2, 2), 14), h.userData);
    EXPECT_EQ(sink.calls.load(), 0);
}

TEST_F(BremTest, KivClientOnlyOnKX09) {
    // Capturing has to start before the manager is made, because its constructor prints the
    // message, once for each of the three positions.
    LiveStdout out;
    makeManager();
    EXPECT_EQ(out.count("KIV only support KX09, so kiv client will not be initialized here."), 3u);
    // A non-null marker that is not dereferenced: it shows that a refused call overwrites the
    // output with null and does not leave the caller's old pointer in place.
    KivClient *client = reinterpret_cast<KivClient *>(0x1);
    EXPECT_EQ(manager->getKivClient(PAYLOAD_INDEX_0, client), Err::ReqNotSupported);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(manager->getKivClient(static_cast<PayloadIndexType>(3), client), Err::AllocMemoryFailed);
}

TEST(BremOnKX09, EachModuleHoldsThePipelineClientOfItsSlot) {
    // The fixture's bench has the default model, so this test builds its own.
    Bench bench(sim::Model::kx09());
    ASSERT_TRUE(bench.start());
    bench.addLegacyLinker();
    // The version is read before the manager is made, since the manager decides at construction
    // whether its modules get a client.
    ASSERT_TRUE(bench.vehicle->initVersion());
    ASSERT_TRUE(bench.vehicle->isKX09());
    LiveStdout out;
    auto manager = std::make_unique<BREMManager>(bench.vehicle.get());
    EXPECT_EQ(out.count("KIV only support KX09, so kiv client will not be initialized here."), 0u);
    KivClient *clients[3] = {};
    for (PayloadIndexType index : {PAYLOAD_INDEX_0, PAYLOAD_INDEX_1, PAYLOAD_INDEX_2}) {
        EXPECT_EQ(manager->getKivClient(index, clients[index]), Err::Success);
        EXPECT_NE(clients[index], nullptr);
    }
    // Different pointers show that neighbouring positions do not share one client.
    EXPECT_NE(clients[0], clients[1]);
    EXPECT_NE(clients[1], clients[2]);
    // The clients started no pipeline, so their deletion stops nothing.
    manager.reset();
    EXPECT_EQ(out.count("KIV background task now is deleted."), 0u);
}

TEST_F(BremTest, MissingPositionAndDisabledModule) {
    makeManager();
    // Positions run from 0 to 2, so 3 is the first one without a module.
    const auto none = static_cast<PayloadIndexType>(3);
    EXPECT_EQ(manager->configureWidgetValueSync(none, 1, BREMModule::SWITCH, 1, 1), Err::AllocMemoryFailed);
    Result<> a, b;
    manager->configureWidgetValueAsync(none, 1, BREMModule::SWITCH, 1, Result<>::onCode, &a);
    manager->configureWidgetValueAsync(PAYLOAD_INDEX_0, 1, BREMModule::SWITCH, 1, Result<>::onCode, &b);
    // Both codes are read without a wait, so a refusal has to reach its callback before the call
    // returns. A position that does not exist and one that is not initialised give different
    // codes.
    EXPECT_EQ(a.code, Err::AllocMemoryFailed);
    EXPECT_EQ(b.code, Err::ReqNotSupported);
    EXPECT_EQ(manager->configureWidgetValueSync(PAYLOAD_INDEX_0, 1, BREMModule::SWITCH, 1, 1), Err::ReqNotSupported);
    EXPECT_EQ(manager->getSubscribeWidgetValuesHandler(none), nullptr);
    EXPECT_EQ(manager->getCommunicationHandler(none), nullptr);
    EXPECT_EQ(manager->subscribeBREMWidgetValues(none, WidgetSink::on, nullptr), Err::AllocMemoryFailed);
    // Starts at a value no position has, so the 0 below proves that it was written. The
    // uninitialised modules share the default name, and the first match is the one returned.
    uint8_t index = 9;
    EXPECT_EQ(manager->getBREMModuleIndex("uninitialized_brem", index), Err::Success);
    EXPECT_EQ(index, 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(bench.requests(kWidget).empty());
}

namespace {

// A widget setting's callback that sets again through its manager, or deletes the manager.
struct SetsAgain {
    BREMManager *manager = nullptr;
    bool deletes = false;
    std::atomic<int> calls{0};
    Result<> again;
    // Acts on the first call and merely counts later ones, so a repeated answer shows in `calls`
    // without starting another setting or a second delete.
    static void onCode(ErrorCode::ErrorCodeType c, KRO::ULKA::UserData u) {
        auto *d = static_cast<SetsAgain *>(u);
        if (d->calls.fetch_add(1) != 0 || c != Err::Success) return;
        if (d->deletes) {
            // The module that is making this call goes away here, so it must not use its own
            // memory once the callback returns.
            delete d->manager;
            d->manager = nullptr;
        } else {
            // The second setting reports to `again`, which keeps its answer apart from the first
            // and stops the chain after one step.
            d->manager->configureWidgetValueAsync(PAYLOAD_INDEX_0, 4, BREMModule::RANGE, 9, Result<>::onCode,
                                                  &d->again);
        }
    }
};

// A widget push callback that subscribes another sink, unsubscribes, deletes the manager, or
// waits until it is let go.
struct PushReentry {
    enum Act { Resubscribe, Unsubscribe, Delete, Hold } act = Resubscribe;
    BREMManager *manager = nullptr;
    WidgetSink *next = nullptr;
    std::atomic<int> calls{0};
    // `inside` tells the test that the callback has been entered, and `letGo` lets it leave. Both
    // are atomic because two threads use them.
    std::atomic<bool> inside{false};
    std::atomic<bool> letGo{false};
    static void on(std::vector<BREMModule::BREMWidgetInfo>, KRO::ULKA::UserData u) {
        auto *d = static_cast<PushReentry *>(u);
        d->calls.fetch_add(1);
        switch (d->act) {
            case Resubscribe:
                EXPECT_EQ(d->manager->subscribeBREMWidgetValues(PAYLOAD_INDEX_0, WidgetSink::on, d->next), Err::Success);
                break;
            case Unsubscribe:
                EXPECT_EQ(d->manager->unsubscribeWidgetValues(PAYLOAD_INDEX_0), Err::Success);
                break;
            case Delete:
                delete d->manager;
                d->manager = nullptr;
                break;
            case Hold:
                d->inside = true;
                while (!d->letGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                break;
        }
    }
};

}  // namespace

// From inside its answer a setting makes another one, which is answered once, as is the first.
TEST_F(BremTest, AnAnswerCallbackThatSetsAgainGetsTheNextAnswer) {
    makeManager();
    manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
    SetsAgain d;
    d.manager = manager.get();
    // If the module held a lock while calling back, the nested setting could block for good; the
    // time limit bounds that.
    ulka_test::finishesWithin(30, "a widget setting from inside its answer", [&] {
        manager->configureWidgetValueAsync(PAYLOAD_INDEX_0, 3, BREMModule::SWITCH, 1, SetsAgain::onCode, &d);
        ASSERT_TRUE(d.again.wait(10s));
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d.calls.load(), 1);
    EXPECT_EQ(d.again.calls.load(), 1);
    EXPECT_EQ(d.again.code, Err::Success);
    // Widget 4 is set by the nested call alone, so the value 9 proves that it reached the device
    // and was not merely answered.
    EXPECT_EQ(bench.device->state(0).widgets.at(4).value, 9);
}

// The manager deleted inside an answer: the delete returns at once on the receive task, and a new
// manager's setting is answered.
TEST_F(BremTest, AnAnswerCallbackThatDeletesItsManagerReturns) {
    makeManager();
    manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
    SetsAgain d;
    d.deletes = true;
    // Ownership passes to the callback, which deletes the manager; left in the fixture's pointer,
    // it would be deleted a second time.
    d.manager = manager.release();
    ulka_test::finishesWithin(30, "a manager deleted inside its answer", [&] {
        d.manager->configureWidgetValueAsync(PAYLOAD_INDEX_0, 3, BREMModule::SWITCH, 1, SetsAgain::onCode, &d);
        // The first callback is awaited by polling its counter, with a deadline so that a missing
        // answer fails the check below.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (d.calls.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    });
    EXPECT_EQ(d.calls.load(), 1);
    makeManager();
    manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
    Result<> r;
    manager->configureWidgetValueAsync(PAYLOAD_INDEX_0, 5, BREMModule::SWITCH, 1, Result<>::onCode, &r);
    ASSERT_TRUE(r.wait(5s));
    EXPECT_EQ(r.code, Err::Success);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(d.calls.load(), 1);
}

// Answers that come after their manager went call nothing (under AddressSanitizer a call into the
// freed module would end the case); the next manager's settings are answered.
TEST_F(BremTest, AnAnswerAfterTheManagerWentCallsNothing) {
    sim::Faults late;
    // At 700 ms the answer comes after the first 500 ms try has run out, which leaves time to
    // delete the manager while both settings are still pending.
    late.lateAck = 700ms;
    bench.aircraft.setFaults(kWidget, late);
    makeManager();
    manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
    manager->initBREMModule(PAYLOAD_INDEX_2, "light");
    Result<> a, b;
    manager->configureWidgetValueAsync(PAYLOAD_INDEX_0, 1, BREMModule::SWITCH, 1, Result<>::onCode, &a);
    manager->configureWidgetValueAsync(PAYLOAD_INDEX_2, 1, BREMModule::SWITCH, 1, Result<>::onCode, &b);
    // Both requests must be on the link before the manager goes, otherwise there would be no late
    // answers to test.
    ASSERT_EQ(bench.waitRequests(kWidget, 2, 5s).size(), 2u);
    manager.reset();
    // Past the late answers and the settings' own time-outs (three tries of 500 ms).
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(a.calls.load() + b.calls.load(), 0);

    // With the delay gone, a failure below would point to state left behind by the first manager.
    bench.aircraft.clearFaults();
    makeManager();
    manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
    Result<> again;
    manager->configureWidgetValueAsync(PAYLOAD_INDEX_0, 1, BREMModule::SWITCH, 0, Result<>::onCode, &again);
    ASSERT_TRUE(again.wait(5s));
    EXPECT_EQ(again.code, Err::Success);
    EXPECT_EQ(again.calls.load(), 1);
}

// A widget push callback may subscribe another callback, unsubscribe or delete the manager: each
// call returns, the change counts from the next push, and a deleted manager's handler does nothing.
TEST_F(BremTest, AWidgetPushCallbackMayResubscribeUnsubscribeOrDeleteItsManager) {
    // One new manager for each act, so that neither a subscription nor a deletion affects the next
    // round.
    for (PushReentry::Act act : {PushReentry::Resubscribe, PushReentry::Unsubscribe, PushReentry::Delete}) {
        SCOPED_TRACE(static_cast<int>(act));
        makeManager();
        manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
        WidgetSink next;
        PushReentry d;
        d.act = act;
        d.next = &next;
        // For the delete act the callback becomes the owner, so the fixture's pointer must give
        // the manager up.
        d.manager = act == PushReentry::Delete ? manager.release() : manager.get();
        ASSERT_EQ(d.manager->subscribeBREMWidgetValues(PAYLOAD_INDEX_0, PushReentry::on, &d), Err::Success);
        // Copied so that the remaining pushes can still be made after the callback has deleted the
        // manager.
        KRO::ULKA::VehicleCallBackHandler h = *d.manager->getSubscribeWidgetValuesHandler(PAYLOAD_INDEX_0);
        ulka_test::finishesWithin(30, "a widget push callback calling back into its module", [&] {
            // The first push runs the callback and the other two show its effect: after
            // resubscribing, `next` gets both; after unsubscribing or deleting, it gets none.
            for (int i = 0; i < 3; ++i) {
                h.callback(bench.vehicle.get(), container(widgetPush(5, 2, 2), 14), h.userData);
            }
        });
        EXPECT_EQ(d.calls.load(), 1);
        EXPECT_EQ(next.calls.load(), act == PushReentry::Resubscribe ? 2 : 0);
        if (act == PushReentry::Delete) {
            EXPECT_EQ(d.manager, nullptr);
        } else {
            // The subscription has to work again after the nested change. One more push takes
            // `next` from 2 to 3, or from 0 to 1.
            ASSERT_EQ(manager->subscribeBREMWidgetValues(PAYLOAD_INDEX_0, WidgetSink::on, &next), Err::Success);
            h.callback(bench.vehicle.get(), container(widgetPush(5, 2, 2), 14), h.userData);
            EXPECT_EQ(next.calls.load(), act == PushReentry::Resubscribe ? 3 : 1);
            // The manager goes before `next` and `d`, whose addresses it was given, leave scope at
            // the end of the round.
            manager.reset();
        }
    }
}

// A manager deleted on one thread while a push callback of its module runs on another: the delete
// waits for that call to end, so what the callback uses may go once the delete returned.
TEST_F(BremTest, ADeleteWaitsForAPushCallbackRunningOnAnotherThread) {
    makeManager();
    manager->initBREMModule(PAYLOAD_INDEX_0, "winch");
    PushReentry d;
    d.act = PushReentry::Hold;
    ASSERT_EQ(manager->subscribeBREMWidgetValues(PAYLOAD_INDEX_0, PushReentry::on, &d), Err::Success);
    KRO::ULKA::VehicleCallBackHandler h = *manager->getSubscribeWidgetValuesHandler(PAYLOAD_INDEX_0);
    ulka_test::finishesWithin(30, "a delete while a push callback runs elsewhere", [&] {
        // Plays the receive task: it enters the callback and stays there until `letGo` is set.
        std::thread receiver([&] { h.callback(bench.vehicle.get(), container(widgetPush(5, 2, 2), 14), h.userData); });
        while (!d.inside.load()) std::this_thread::sleep_for(1ms);
        // Set after reset() has returned, so while it is false the delete has not finished.
        std::atomic<bool> deleted{false};
        std::thread deleter([&] {
            manager.reset();
            deleted = true;
        });
        // Gives the deleter ample time to start; the flag still being false then shows that it is
        // held up by the running callback.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(deleted.load());
        // Must come before the joins: the deleter waits for the callback and the callback waits
        // for this flag.
        d.letGo = true;
        deleter.join();
        receiver.join();
        EXPECT_TRUE(deleted.load());
    });
    h.callback(bench.vehicle.get(), container(widgetPush(5, 2, 2), 14), h.userData);
    // Still one call, so the copied handler does not reach `d` once the delete has finished.
    EXPECT_EQ(d.calls.load(), 1);
}
