/*
 * Tests UlkaRequest_Make, which turns a route, addresses, a command and a length into the command
 * description that is later sent. The route's numeric value goes into addr, while the sequence
 * number, channel id and protocol type stay zero for later steps. The fields are checked in
 * isolation first, then one request is packed into known V1 bytes, and last, requests go through a
 * running engine to see which peer receives them.
 */
#include "link/request.h"

#include <gtest/gtest.h>

#include "link/engine.h"
#include "link/frame_fixture.h"
#include "link/internal/command.h"
#include "link/internal/protocol.h"

using namespace ulka_test;

namespace {

class RequestRoute : public EngineTest {};

const uint8_t kOne[1] = {0x01};

}  // namespace

TEST(Request, CarriesWhatItIsGivenAndLeavesTheRestZero) {
    struct Case {
        E_UlkaRoute route;
        uint8_t sender, receiver, cmdSet, cmdId;
        uint32_t dataLen;
        E_UlkaCommandNeedAckType needAck;
    };
    // Make copies the values as they are: even a data length of 0xFFFFFFFF comes through, since
    // refusing it is left to packing.
    const Case cases[] = {
        {ULKA_ROUTE_FC_UART, 0, 0, 0x00, 0x00, 0, ULKA_COMMAND_NEED_ACK_NO_NEED},
        {ULKA_ROUTE_USB_ACM, ULKA_COMMAND_PC_DEVICE_ID, ULKA_COMMAND_FC_DEVICE_ID, 0x0D, 0x02, 4,
         ULKA_COMMAND_NEED_ACK_RECEIVE_ACK},
        {ULKA_ROUTE_USB_BULK_LIVEVIEW, ULKA_COMMAND_ULKA_DEVICE_ID, 0xFF, 0xFF, 0xFF, 1024,
         ULKA_COMMAND_NEED_ACK_FINISH_ACK},
        {ULKA_ROUTE_USB_BULK_ADVANCED_SENSING, 0x81, 0x41, 0x02, 0x80, 0xFFFFFFFFu, ULKA_COMMAND_NEED_ACK_FINISH_ACK},
    };
    for (const Case &c : cases) {
        // The unary plus turns the uint8_t values into int, so they print as numbers rather than
        // characters.
        SCOPED_TRACE(testing::Message() << std::hex << "route 0x" << c.route << " cmd 0x" << +c.cmdSet << " 0x"
                                        << +c.cmdId);
        const T_CmdInfo info = UlkaRequest_Make(c.route, c.sender, c.receiver, c.cmdSet, c.cmdId, c.dataLen, c.needAck);
        EXPECT_EQ(info.packetType, ULKA_COMMAND_PACKET_TYPE_REQUEST);
        EXPECT_EQ(info.needAck, c.needAck);
        EXPECT_EQ(info.encType, 0);
        EXPECT_EQ(info.sender, c.sender);
        EXPECT_EQ(info.receiver, c.receiver);
        EXPECT_EQ(info.cmdSet, c.cmdSet);
        EXPECT_EQ(info.cmdId, c.cmdId);
        EXPECT_EQ(info.sessionId, 0);
        EXPECT_EQ(info.seqNum, 0);
        EXPECT_EQ(info.dataLen, c.dataLen);
        EXPECT_EQ(info.addr, static_cast<uint32_t>(c.route));
        EXPECT_EQ(info.channelId, 0u);
        EXPECT_EQ(static_cast<uint32_t>(info.protoType), 0u);
    }
}

TEST(Request, RoutesKeepTheirAddresses) {
    // These numbers are what Make puts into addr for the link lookup, so renumbering a route
    // changes where its requests go.
    EXPECT_EQ(static_cast<uint32_t>(ULKA_ROUTE_FC_UART), 0x0000u);
    EXPECT_EQ(static_cast<uint32_t>(ULKA_ROUTE_USB_ACM), 0x0100u);
    EXPECT_EQ(static_cast<uint32_t>(ULKA_ROUTE_USB_BULK_LIVEVIEW), 0x0200u);
    EXPECT_EQ(static_cast<uint32_t>(ULKA_ROUTE_USB_BULK_ADVANCED_SENSING), 0x0300u);
}

TEST(Request, PacksToTheWorkedV1Frame) {
    link_test::RegisterPlatform(0);
    T_ProtocolOps ops{};
    ASSERT_EQ(UlkaProtocol_getProtocolOps(PROTOCOL_V1, &ops), ULKA_STAT_OK);
    // The constants can be read off the expected bytes: the PC device id is 0x2a in the fifth
    // byte, and FINISH_ACK is 2, which makes the flags byte 0x40.
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_USB_ACM, ULKA_COMMAND_PC_DEVICE_ID, 1, 0x01, 0x00, sizeof kOne,
                                      ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    info.seqNum = 1;  // the engine's part of a send
    link_test::Bytes frame(64, 0xCD);
    uint32_t len = 0;
    ASSERT_EQ(ops.Pack(nullptr, frame.data(), static_cast<uint32_t>(frame.size()), &len, &info, kOne), ULKA_STAT_OK);
    frame.resize(len);
    EXPECT_EQ(link_test::ToHex(frame), "55 0e 04 66 2a 01 01 00 40 01 00 01 bb 07");
}

TEST_F(RequestRoute, EachNamedRouteReachesItsLink) {
    struct Case {
        E_UlkaRoute route;
        Peer *peer;
        uint32_t channel;
    };
    for (const Case &c : {Case{ULKA_ROUTE_FC_UART, fc.get(), FC_UART_CHANNEL_ID},
                          Case{ULKA_ROUTE_USB_ACM, acm.get(), USB_ACM_CHANNEL_ID}}) {
        SCOPED_TRACE(testing::Message() << std::hex << "route 0x" << c.route);
        T_CmdInfo info = UlkaRequest_Make(c.route, ULKA_COMMAND_PC_DEVICE_ID, ULKA_COMMAND_FC_DEVICE_ID, 0x49, 0x30,
                                          sizeof kOne, ULKA_COMMAND_NEED_ACK_NO_NEED);
        ASSERT_EQ(UlkaCommand_Send(&info, kOne), ULKA_STAT_OK);
        // Make left channelId at 0; Send finds the channel for the route and writes it back into
        // the caller's struct.
        EXPECT_EQ(info.channelId, c.channel);
        // The frame reaches the peer some time after Send returns, so without this wait Frames()
        // could still be empty and index 0 out of range.
        ASSERT_TRUE(c.peer->WaitCount(1, 5000));
        const PeerFrame f = c.peer->Frames()[0];
        EXPECT_FALSE(f.ack);
        EXPECT_EQ(f.cmdSet, 0x49);
        EXPECT_EQ(f.cmdId, 0x30);
        EXPECT_EQ(f.data, std::vector<uint8_t>(kOne, kOne + 1));
    }
    const PeerFrame v1 = acm->Frames()[0];
    EXPECT_EQ(v1.sender, ULKA_COMMAND_PC_DEVICE_ID);
    EXPECT_EQ(v1.receiver, ULKA_COMMAND_FC_DEVICE_ID);
    EXPECT_EQ(v1.needAck, ULKA_COMMAND_NEED_ACK_NO_NEED);

    // No bulk device here: the bulk routes are found in the table, their channels are not.
    for (E_UlkaRoute route : {ULKA_ROUTE_USB_BULK_LIVEVIEW, ULKA_ROUTE_USB_BULK_ADVANCED_SENSING}) {
        T_ChannelItem *item = nullptr;
        EXPECT_EQ(UlkaCommand_GetBigDataChannelItemByAddr(route, &item), ULKA_STAT_ERR);
    }
    // The zero shows that the address lookup itself succeeded; the second count is one line for
    // each bulk route.
    EXPECT_EQ(CountLog("can't get channel id"), 0);
    EXPECT_EQ(CountLog("can't get big data channel item"), 2);
}
