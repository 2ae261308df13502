// A client on the companion computer opens pipelines to the simulated payload device, end to
// end: link core, USB bulk table, the aircraft's router and the device's own stack.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kiv/kiv_pipeline.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/kiv_env.h"
#include "sim/payload_device_peer.h"
#include "ulka/ulka.h"
#include "vehicle/vehicle.h"

using namespace kiv_test;
using namespace KRO::ULKA;

namespace {

class PayloadPeer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(s.start(&error)) << error;
    }
    SimKx09 s;
};

// A reliable write or read gives up when the far end has not answered for about two seconds; on
// a busy machine the device's stack can be held up longer than that. Such a try reports the
// time-out and is made again on a new connection to a new device; every other outcome counts.
TEST_F(PayloadPeer, ReliablePipelineCarriesAMegabyteBothWays) {
    auto up = Bytes(1 << 20);
    for (size_t i = 0; i < up.size(); i++) up[i] = (uint8_t)(i * 7 + (i >> 9));
    Bytes down(1 << 20);
    for (size_t i = 0; i < down.size(); i++) down[i] = (uint8_t)(i * 13 + 5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const bool last = std::chrono::steady_clock::now() > deadline;
        sim::PayloadDevicePeer device(s.router, 0);
        device.listen(70);
        KivClient client(KIV::SLOT_0);
        KivPipeline *pipe = nullptr;
        ASSERT_EQ(client.connect(70, KIV::RELIABLE, pipe), KIV::KIV_PASSED);
        ASSERT_TRUE(device.waitConnected(70, std::chrono::seconds(3)));
        EXPECT_EQ(KivPipelineManagerBase::kivObjectCnt.load(), 1);

        uint32_t sent = 0;
        const KIV::KivErrCode sendCode = pipe->sendData({up.data(), (uint32_t)up.size()}, &sent);
        if (sendCode == KIV::KIV_TIMEOUT && !last) {
            client.disconnect(70);
            continue;
        }
        ASSERT_EQ(sendCode, KIV::KIV_PASSED);
        EXPECT_EQ(sent, up.size());
        auto got = device.receive(70, std::chrono::seconds(5));
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == up);

        Bytes back(down.size());
        uint32_t received = 0;
        KIV::KivErrCode readCode = KIV::KIV_UNKNOWN_ERR;
        std::thread reader([&] { readCode = pipe->recvData({back.data(), (uint32_t)back.size()}, &received); });
        const bool delivered = device.send(70, down, std::chrono::seconds(20));
        reader.join();
        if (readCode == KIV::KIV_TIMEOUT && !last) {
            client.disconnect(70);
            continue;
        }
        EXPECT_TRUE(delivered);
        EXPECT_EQ(readCode, KIV::KIV_PASSED);
        EXPECT_EQ(received, down.size());
        EXPECT_TRUE(back == down);
        EXPECT_EQ(client.disconnect(70), KIV::KIV_PASSED);
        break;
    }
    // The last manager took the stack down, every buffer back.
    EXPECT_EQ(KivPipelineManagerBase::kivObjectCnt.load(), 0);
    EXPECT_EQ(kiv_stack_default()->pool_left_at_stop.load(), 0u);
}

TEST_F(PayloadPeer, UnreliablePipelineCarriesMessages) {
    sim::PayloadDevicePeer device(s.router, 1);
    device.listen(71);
    KivClient client(KIV::SLOT_1);
    KivPipeline *pipe = nullptr;
    ASSERT_EQ(client.connect(71, KIV::UNRELIABLE, pipe), KIV::KIV_PASSED);
    Bytes msg(100000, 0x5A);
    uint32_t sent = 0;
    ASSERT_EQ(pipe->sendData({msg.data(), (uint32_t)msg.size()}, &sent), KIV::KIV_PASSED);
    auto got = device.receive(71, std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == msg);
}

}  // namespace

namespace {

TEST_F(PayloadPeer, Kx09VehicleCreatesThePipelineServerWithoutStartingTheStack) {
    registerVehicleModules();
    {
        Vehicle v(&s.linker);
        ASSERT_TRUE(v.initVersion());
        ASSERT_TRUE(v.isKX09());
        ASSERT_TRUE(v.initKivServer());
        EXPECT_NE(v.kivServer, nullptr);
        // Creating the server starts nothing; the first pipeline operation would.
        EXPECT_EQ(KivPipelineManagerBase::kivObjectCnt.load(), 0);
        EXPECT_EQ(kiv_stack_default()->trans.msgq.load(), 0u);
    }
    EXPECT_EQ(KivPipelineManagerBase::managerCount.load(), 0u);
}

}  // namespace

namespace {

TEST_F(PayloadPeer, StackStopsWithTheLastManagerNotTheFirst) {
    sim::PayloadDevicePeer device(s.router, 2);
    device.listen(72);
    KivClient *other = new KivClient(KIV::SLOT_1);
    {
        KivClient client(KIV::SLOT_2);
        KivPipeline *pipe = nullptr;
        ASSERT_EQ(client.connect(72, KIV::RELIABLE, pipe), KIV::KIV_PASSED);
        // The first manager to go leaves the stack to the rest.
        delete other;
        EXPECT_EQ(KivPipelineManagerBase::kivObjectCnt.load(), 1);
        Bytes msg(3000, 0x33);
        uint32_t sent = 0;
        EXPECT_EQ(pipe->sendData({msg.data(), (uint32_t)msg.size()}, &sent), KIV::KIV_PASSED);
        auto got = device.receive(72, std::chrono::seconds(5));
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == msg);
    }
    EXPECT_EQ(KivPipelineManagerBase::kivObjectCnt.load(), 0);
    EXPECT_EQ(kiv_stack_default()->trans.msgq.load(), 0u);
    EXPECT_EQ(kiv_stack_default()->pool_left_at_stop.load(), 0u);
}

}  // namespace
