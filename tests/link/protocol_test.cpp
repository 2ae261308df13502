/*
 * Checks the two lookups that lead to a protocol's operations: from a protocol type straight to
 * its function table, and from a channel id to the table of the protocol that channel speaks. Both
 * fill a caller's T_ProtocolOps and return a status. The tests register the platform first and
 * then judge the result by the functions in the table, its type and the log lines written.
 */
#include <gtest/gtest.h>

#include "link/frame_fixture.h"
#include "link/internal/protocol.h"
#include "link/internal/protocol_sdk.h"
#include "link/internal/protocol_usbmc.h"
#include "link/internal/protocol_v1.h"

using link_test::CountLines;

TEST(ProtocolTable, EachTypeHasItsOwnOperations) {
    link_test::RegisterPlatform();
    struct Case { E_ProtocolType type; Protocol_Pack pack; Protocol_Parse parse; bool hasKey; };
    const Case cases[] = {
        {PROTOCOL_SDK, UlkaProtocol_sdkPack, UlkaProtocol_sdkParse, true},
        {PROTOCOL_V1, UlkaProtocol_v1Pack, UlkaProtocol_v1Parse, false},
        {PROTOCOL_USBMC, UlkaProtocol_usbmcPack, UlkaProtocol_usbmcParse, false},
    };
    for (const Case &c : cases) {
        // Zeroed for each case, so an entry the lookup leaves alone reads as null and nothing
        // carries over from the previous protocol.
        T_ProtocolOps ops{};
        ASSERT_EQ(UlkaProtocol_getProtocolOps(c.type, &ops), ULKA_STAT_OK);
        EXPECT_EQ(ops.type, c.type);
        EXPECT_EQ(ops.Pack, c.pack);
        EXPECT_EQ(ops.Parse, c.parse);
        EXPECT_NE(ops.Init, nullptr);
        EXPECT_NE(ops.Deinit, nullptr);
        EXPECT_NE(ops.Unpack, nullptr);
        EXPECT_NE(ops.GetFrameLen, nullptr);
        EXPECT_EQ(ops.SetKey != nullptr, c.hasKey);
        // Only the SDK protocol holds something per outstanding request.
        EXPECT_EQ(ops.ReleaseSession != nullptr, c.hasKey);
    }
}

TEST(ProtocolTable, RawAndUnknownTypesHaveNoRow) {
    link_test::RegisterPlatform();
    T_ProtocolOps ops{};
    EXPECT_EQ(UlkaProtocol_getProtocolOps(PROTOCOL_RAW, &ops), ULKA_STAT_ERR);
    EXPECT_EQ(UlkaProtocol_getProtocolOps(static_cast<E_ProtocolType>(0), &ops), ULKA_STAT_ERR);
    // A type without a row fails without a log line. This has to be checked before the null call
    // below, which does log one.
    EXPECT_TRUE(link_test::Lines().empty());
    EXPECT_EQ(UlkaProtocol_getProtocolOps(PROTOCOL_SDK, nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(CountLines("[module_protocol]-[Error]-[UlkaProtocol_getProtocolOps:",
                         "UlkaProtocol_getProtocolOps param check failed"),
              1u);
}

// The two USB bulk channels share one protocol, so a type does not identify its channel.
TEST(ProtocolTable, ChannelsMapToTheirProtocols) {
    link_test::RegisterPlatform();
    struct Case { uint32_t channelId; E_ProtocolType type; };
    const Case cases[] = {
        {FC_UART_CHANNEL_ID, PROTOCOL_SDK},
        {USB_ACM_CHANNEL_ID, PROTOCOL_V1},
        {USB_BULK_LIVEVIEW_CHANNEL_ID, PROTOCOL_USBMC},
        {USB_BULK_ADVANCED_SENSING_CHANNEL_ID, PROTOCOL_USBMC},
    };
    for (const Case &c : cases) {
        T_ProtocolOps ops{};
        ASSERT_EQ(UlkaChannel_GetProtoOps(c.channelId, &ops), ULKA_STAT_OK) << c.channelId;
        EXPECT_EQ(ops.type, c.type) << c.channelId;
    }
}

TEST(ProtocolTable, ChannelOutsideTheMapCannotBeOpened) {
    link_test::RegisterPlatform();
    T_ProtocolOps ops{};
    EXPECT_EQ(UlkaChannel_GetProtoOps(RNDIS_UDP_CHANNEL_ID, &ops), ULKA_STAT_ERR);
    EXPECT_EQ(UlkaChannel_GetProtoOps(0x10300, &ops), ULKA_STAT_ERR);
    // Unlike a missing protocol type, an unmapped channel is logged, one line for each of the two
    // refusals above.
    EXPECT_EQ(CountLines("[module_channel]-[Error]-[UlkaChannel_GetProtoOps:", "can't find channelId"), 2u);
    EXPECT_EQ(UlkaChannel_GetProtoOps(FC_UART_CHANNEL_ID, nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(CountLines("[module_channel]", "UlkaChannel_GetProtoOps param check failed"), 1u);
}
