/*
 * Drives the channel layer from both ends: pseudo-terminals stand in for UART ports and a fake
 * device for USB bulk, while the tests read what comes out. Frames written to a UART channel are
 * picked up without a call from the test and arrive on one shared message queue as a descriptor
 * followed by its data. Bulk channels sit in a list of their own and are read directly with
 * UlkaChannel_BigDataRecv. The fixture brings up the root task and the channel instance for each
 * test, and many checks count log lines, so the log is cleared before the part that matters.
 */
#include "link/internal/channel.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "link/internal/protocol_usbmc.h"
#include "link/internal/root_task.h"
#include "link/link_env.h"
#include "link/peer.h"
#include "link/usb_fake.h"

using namespace ulka_test;

namespace {

// Open descriptors of this process that lead to path.
int OpenCount(const std::string &path) {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        // readlink does not terminate its result; the zeroed array and the length one short of its
        // size do. Entries that are no links, such as "." and "..", give a negative length and are
        // skipped.
        char link[PATH_MAX] = {};
        std::string fd = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(fd.c_str(), link, sizeof(link) - 1);
        if (len > 0 && path == link) ++n;
    }
    closedir(d);
    return n;
}

class Channel : public ::testing::Test {
protected:
    // The log is cleared last, so lines written while starting up do not enter a test's counts.
    // The tables are registered before anything is initialised.
    void SetUp() override {
        RegisterHostTables();
        ASSERT_EQ(UlkaCore_RootTaskInit(), ULKA_STAT_OK);
        ASSERT_EQ(UlkaChannel_InitInstance(), ULKA_STAT_OK);
        ClearLog();
    }
    // Both calls must succeed, so a test that takes the channel instance down itself has to
    // initialise it again before it ends.
    void TearDown() override {
        EXPECT_EQ(UlkaCore_RootTaskDeInit(), ULKA_STAT_OK);
        EXPECT_EQ(UlkaChannel_DeinitInstance(), ULKA_STAT_OK);
    }
    // One message as the command engine reads it: a descriptor, then its data.
    bool NextMessage(T_CmdInfo *info, std::vector<uint8_t> *data, uint32_t waitMs) {
        T_Msgq *q = UlkaChannel_GetMsgqInstance();
        uint8_t raw[sizeof(T_CmdInfo)];
        uint32_t len = sizeof(raw);
        // len goes in as the room available and comes back as the bytes received. A timeout or a
        // partial descriptor both count as no message.
        if (UlkaMsgq_Recv(q, raw, &len, waitMs) != ULKA_STAT_OK || len != sizeof(raw)) return false;
        std::memcpy(info, raw, sizeof(*info));
        data->assign(info->dataLen, 0);
        uint32_t have = 0;
        // The data may come in several pieces, so the loop asks for the remainder until dataLen
        // bytes are there. waitMs covers just the descriptor; each piece of data gets its own 1000
        // ms. With dataLen 0 the loop is skipped and data stays empty.
        while (have < info->dataLen) {
            uint32_t n = info->dataLen - have;
            if (UlkaMsgq_Recv(q, data->data() + have, &n, 1000) != ULKA_STAT_OK) return false;
            have += n;
        }
        return true;
    }
    // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    T_ChannelItem *Item(T_ChannelList *list, uint32_t id) {
        T_ChannelItem *ch = nullptr;
        EXPECT_EQ(UlkaChannel_GetChannelItemByChnId(list, id, &ch), ULKA_STAT_OK);
        return ch;
    }
};

}  // namespace

// The second opening uses another terminal, so a count of 0 for its path shows that the port of
// the refused channel was released, while the first channel stays listed.
TEST_F(Channel, OpeningAnIdTwiceFailsAndClosesThePortAgain) {
    Pty a, b;
    ASSERT_EQ(UlkaChannel_InitUartChannel(a.slavePath.c_str(), 115200, FC_UART_CHANNEL_ID), ULKA_STAT_OK);
    EXPECT_EQ(OpenCount(a.slavePath), 1);
    EXPECT_EQ(UlkaChannel_InitUartChannel(b.slavePath.c_str(), 115200, FC_UART_CHANNEL_ID), ULKA_STAT_ERR);
    EXPECT_EQ(CountLog("channel id exist: 65792"), 1);
    EXPECT_EQ(CountLog("add uart channel error"), 1);
    EXPECT_EQ(OpenCount(b.slavePath), 0);
    EXPECT_EQ(UlkaChannel_GetListInstance()->count, 1u);
}

// The cases fail at different points: a path that does not exist, a baud rate that is refused, and
// a good port with an id that has no protocol. In the last one the port itself is usable, so the
// descriptor count matters most there.
TEST_F(Channel, FailedOpeningsLeaveNoTrace) {
    Pty a;
    struct Case {
        const char *path;
        uint32_t baud;
        E_ChannelIDType id;
        const char *log;
    };
    const Case cases[] = {
        {"/nonexistent/tty", 115200, FC_UART_CHANNEL_ID, "UART init failed"},
        {a.slavePath.c_str(), 600, FC_UART_CHANNEL_ID, "UART init failed"},
        {a.slavePath.c_str(), 115200, RNDIS_UDP_CHANNEL_ID, "can't get protocol ops"},
    };
    for (const Case &c : cases) {
        // Two cases expect the same text, so the log has to be emptied for the count of 1 to hold
        // per case.
        ClearLog();
        EXPECT_EQ(UlkaChannel_InitUartChannel(c.path, c.baud, c.id), ULKA_STAT_ERR) << c.log;
        EXPECT_EQ(CountLog(c.log), 1) << c.log;
        EXPECT_EQ(OpenCount(a.slavePath), 0) << c.log;
    }
    EXPECT_EQ(UlkaChannel_InitUartChannel(nullptr, 115200, FC_UART_CHANNEL_ID), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaChannel_GetListInstance()->count, 0u);
    // The same id opens afterwards.
    EXPECT_EQ(UlkaChannel_InitUartChannel(a.slavePath.c_str(), 115200, FC_UART_CHANNEL_ID), ULKA_STAT_OK);
}

TEST_F(Channel, ListHoldsAtMostEightChannels) {
    // A list local to the test, apart from the instance's own, so the limit can be reached with
    // bare items and no ports.
    T_ChannelList list;
    ASSERT_EQ(UlkaChannel_ChannelListInit(&list), ULKA_STAT_OK);
    T_ChannelItem items[9];
    std::memset(items, 0, sizeof(items));
    for (uint32_t i = 0; i < 8; ++i) {
        items[i].channelId = 0x100 + i;
        ASSERT_EQ(UlkaChannel_AddChannel(&items[i], &list), ULKA_STAT_OK);
    }
    EXPECT_EQ(CountLog("channel list add new node success:8"), 1);
    // The ids in the list run from 0x100 to 0x107, so 0x200 is no duplicate and the refusal can
    // come just from the list being full.
    items[8].channelId = 0x200;
    EXPECT_EQ(UlkaChannel_AddChannel(&items[8], &list), ULKA_STAT_ERR);
    EXPECT_EQ(CountLog("do not have enough resource"), 1);
    EXPECT_EQ(list.count, 8u);
    EXPECT_EQ(UlkaChannel_AddChannel(nullptr, &list), ULKA_STAT_ERR_PARAM);
    T_ChannelItem *found = nullptr;
    EXPECT_EQ(UlkaChannel_GetChannelItemByChnId(&list, 0x999, &found), ULKA_STAT_ERR);
    EXPECT_EQ(UlkaChannel_GetChannelItemByChnId(nullptr, 0x100, &found), ULKA_STAT_ERR_PARAM);
    // The unknown id and the null list both fail, but the parameter message is logged once: a
    // plain miss does not write it.
    EXPECT_EQ(CountLog("GetChannelItemByDevId param check failed"), 1);
}

TEST_F(Channel, SequenceNumbersCountPerChannelAndWrap) {
    Pty fc, acm;
    ASSERT_EQ(UlkaChannel_InitUartChannel(fc.slavePath.c_str(), 115200, FC_UART_CHANNEL_ID), ULKA_STAT_OK);
    ASSERT_EQ(UlkaChannel_InitUartChannel(acm.slavePath.c_str(), 921600, USB_ACM_CHANNEL_ID), ULKA_STAT_OK);
    T_ChannelItem *a = Item(UlkaChannel_GetListInstance(), FC_UART_CHANNEL_ID);
    T_ChannelItem *b = Item(UlkaChannel_GetListInstance(), USB_ACM_CHANNEL_ID);
    uint16_t seq = 0;
    // The counter is raised before it is handed out, so a new channel starts at 1, not 0.
    for (uint16_t want : {1, 2, 3}) {
        ASSERT_EQ(UlkaChannel_GetSeqNum(a, &seq), ULKA_STAT_OK);
        EXPECT_EQ(seq, want);
    }
    ASSERT_EQ(UlkaChannel_GetSeqNum(b, &seq), ULKA_STAT_OK);
    EXPECT_EQ(seq, 1);
    // Placed just below the 16-bit limit: the next numbers are 65535 and then 0, so 0 does occur
    // after a wrap although no channel starts with it.
    a->seqNum = 65534;
    UlkaChannel_GetSeqNum(a, &seq);
    EXPECT_EQ(seq, 65535);
    UlkaChannel_GetSeqNum(a, &seq);
    EXPECT_EQ(seq, 0);
    EXPECT_EQ(UlkaChannel_GetSeqNum(a, nullptr), ULKA_STAT_ERR_PARAM);
}

TEST_F(Channel, PolledFrameIsPostedAsDescriptorAndData) {
    Pty acm;
    ASSERT_EQ(UlkaChannel_InitUartChannel(acm.slavePath.c_str(), 921600, USB_ACM_CHANNEL_ID), ULKA_STAT_OK);
    // As the checks below show, the third to seventh arguments are sender, receiver, sequence
    // number, command set and command id, followed by the data.
    acm.Write(V1Frame(false, 2, 1, 42, 9, 0x49, 0x30, {1, 2, 3, 4, 5}));
    T_CmdInfo info;
    std::vector<uint8_t> data;
    ASSERT_TRUE(NextMessage(&info, &data, 2000));
    EXPECT_EQ(info.channelId, static_cast<uint32_t>(USB_ACM_CHANNEL_ID));
    EXPECT_EQ(info.protoType, PROTOCOL_V1);
    EXPECT_EQ(info.cmdSet, 0x49);
    EXPECT_EQ(info.cmdId, 0x30);
    EXPECT_EQ(info.seqNum, 9);
    EXPECT_EQ(info.sender, 1);
    EXPECT_EQ(info.receiver, 42);
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(Channel, FramesSplitAcrossReadsOrSharingOneAreEachPostedOnce) {
    Pty fc;
    ASSERT_EQ(UlkaChannel_InitUartChannel(fc.slavePath.c_str(), 115200, FC_UART_CHANNEL_ID), ULKA_STAT_OK);
    std::vector<uint8_t> first = SdkRequest(0, 5, 0x02, 0x05, std::vector<uint8_t>(24, 0x11));  // 42 bytes
    std::vector<uint8_t> second = SdkRequest(0, 6, 0x02, 0x06, std::vector<uint8_t>(24, 0x22));
    std::vector<uint8_t> burst = first;
    // The first 18 bytes of the second frame travel with the whole first one: 42 + 18 = 60. The
    // assembler must post the first and keep the 18 bytes for later.
    burst.insert(burst.end(), second.begin(), second.begin() + 18);  // 60 bytes: one and a half
    fc.Write(burst);
    T_CmdInfo info;
    std::vector<uint8_t> data;
    ASSERT_TRUE(NextMessage(&info, &data, 2000));
    EXPECT_EQ(info.seqNum, 5);
    EXPECT_EQ(info.dataLen, 26u);  // a request counts two bytes of its check value
    // Half a frame must not be posted. This also lets time pass, so that the rest comes in a
    // separate read.
    EXPECT_FALSE(NextMessage(&info, &data, 50));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The rest, with noise and a whole third frame behind it.
    std::vector<uint8_t> rest(second.begin() + 18, second.end());
    // None of these bytes is 0xAA, the SDK start byte, so the assembler has to skip them to find
    // the third frame.
    rest.insert(rest.end(), {0x00, 0x13, 0x37});
    std::vector<uint8_t> third = SdkRequest(0, 7, 0x02, 0x07, {});
    rest.insert(rest.end(), third.begin(), third.end());
    fc.Write(rest);
    ASSERT_TRUE(NextMessage(&info, &data, 2000));
    EXPECT_EQ(info.seqNum, 6);
    // 0x22 is the second frame's filling; 0x11 here would mean that bytes of the first were left
    // in the buffer.
    EXPECT_EQ(data[0], 0x22);
    ASSERT_TRUE(NextMessage(&info, &data, 2000));
    EXPECT_EQ(info.seqNum, 7);
    EXPECT_EQ(info.channelId, static_cast<uint32_t>(FC_UART_CHANNEL_ID));
    EXPECT_FALSE(NextMessage(&info, &data, 50));
}

TEST_F(Channel, FullQueueHoldsTheFrameThenDropsItAfterASecond) {
    Pty acm;
    ASSERT_EQ(UlkaChannel_InitUartChannel(acm.slavePath.c_str(), 921600, USB_ACM_CHANNEL_ID), ULKA_STAT_OK);
    T_Msgq *q = UlkaChannel_GetMsgqInstance();
    // Leaves ten bytes below ringSize - 1, too few for a descriptor and its data, so the sender
    // finds the queue full whatever the frame holds.
    std::vector<uint8_t> fill(q->ringSize - 1 - 10, 0xEE);
    ASSERT_EQ(UlkaMsgq_Send(q, fill.data(), static_cast<uint32_t>(fill.size()), 0), ULKA_STAT_OK);

    // Held: room is made within the second, and the frame gets through.
    acm.Write(V1Frame(false, 0, 1, 42, 1, 0x01, 0x01, {7}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // At 300 ms the sender must still be waiting; an error now would mean that it gave up at once.
    EXPECT_EQ(CountLog("msg send error"), 0);
    std::vector<uint8_t> sink(fill.size());
    // Takes out exactly the filler, so the next byte in the queue is the start of the frame's
    // descriptor.
    uint32_t len = static_cast<uint32_t>(sink.size());
    ASSERT_EQ(UlkaMsgq_Recv(q, sink.data(), &len, 0), ULKA_STAT_OK);
    ASSERT_EQ(len, fill.size());
    T_CmdInfo info;
    std::vector<uint8_t> data;
    ASSERT_TRUE(NextMessage(&info, &data, 2000));
    EXPECT_EQ(data, std::vector<uint8_t>{7});

    // Dropped: nobody makes room.
    ASSERT_EQ(UlkaMsgq_Send(q, fill.data(), static_cast<uint32_t>(fill.size()), 0), ULKA_STAT_OK);
    // Taken before the write, so the measured time includes the whole wait. The check asks for 900
    // ms rather than 1000 to leave some slack for timing.
    int64_t start = NowMs();
    acm.Write(V1Frame(false, 0, 1, 42, 2, 0x01, 0x01, {8}));
    ASSERT_TRUE(WaitFor([] { return CountLog("msg send error") == 1; }, 3000));
    EXPECT_GE(NowMs() - start, 900);
    len = static_cast<uint32_t>(sink.size());
    ASSERT_EQ(UlkaMsgq_Recv(q, sink.data(), &len, 0), ULKA_STAT_OK);
    EXPECT_EQ(len, fill.size());
    // A dropped frame must leave nothing behind: a descriptor without its data would put every
    // later reader out of step.
    EXPECT_FALSE(NextMessage(&info, &data, 50));
}

TEST_F(Channel, BulkReadAheadYieldsOneFramePerCall) {
    InstallFakeUsb();
    ASSERT_EQ(UlkaChannel_InitUSBBulkChannel(0x1234, 0x5678, 3, 0x84, 0x03, USB_BULK_LIVEVIEW_CHANNEL_ID),
              ULKA_STAT_OK);
    // Bulk channels are looked up in the big-data list, not in the one the UART tests use.
    T_ChannelItem *ch = Item(UlkaChannel_GetBigDataListInstance(), USB_BULK_LIVEVIEW_CHANNEL_ID);
    EXPECT_EQ(ch->bufLen, 0x20000u);
    // {0x66, 0x01} on USB channel 0x101, the pipeline transport's.
    const std::vector<uint8_t> a = {0x55, 0x50, 0x05, 0x55, 0x01, 0x01, 0, 0, 0x14, 0, 0, 0,
                                    4,    0,    0,    0,    7,    0,    0, 0, 1,    2, 3, 4};
    std::vector<uint8_t> b = a;
    // Byte 16 is the low byte of the sequence number, so the two frames differ in that alone and
    // their order can be checked.
    b[16] = 8;
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    FakeUsbPush(0x84, both);
    std::vector<uint8_t> data(ch->bufLen);
    T_CmdInfo info = {};
    ASSERT_EQ(UlkaChannel_BigDataRecv(ch, &info, data.data()), ULKA_STAT_OK);
    EXPECT_EQ(info.seqNum, 7);
    EXPECT_EQ(info.cmdSet, 0x66);
    EXPECT_EQ(info.cmdId, 0x01);
    // A frame received directly has channel id 0 here, unlike the queue's descriptors, so the
    // caller knows the channel from the item it passed in.
    EXPECT_EQ(info.channelId, 0u);
    ASSERT_EQ(UlkaChannel_BigDataRecv(ch, &info, data.data()), ULKA_STAT_OK);
    EXPECT_EQ(info.seqNum, 8);
    // Both frames came from one device read: the second call was served from bytes kept by the
    // first.
    EXPECT_EQ(FakeUsbReadCount(0x84), 1);

    // Half a frame: not ready, and the next read completes it.
    FakeUsbPush(0x84, std::vector<uint8_t>(a.begin(), a.begin() + 10));
    FakeUsbPush(0x84, std::vector<uint8_t>(a.begin() + 10, a.end()));
    EXPECT_EQ(UlkaChannel_BigDataRecv(ch, &info, data.data()), ULKA_STAT_NOT_READY);
    EXPECT_EQ(FakeUsbReadCount(0x84), 2);
    ASSERT_EQ(UlkaChannel_BigDataRecv(ch, &info, data.data()), ULKA_STAT_OK);
    EXPECT_EQ(FakeUsbReadCount(0x84), 3);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(Channel, BulkOpeningUndoesAFailedDevice) {
    InstallFakeUsb();
    // Affects one opening: the same call succeeds further down, which also shows that the failed
    // attempt did not keep the id.
    FakeUsbFailNextInit();
    EXPECT_EQ(UlkaChannel_InitUSBBulkChannel(1, 2, 3, 0x81, 0x01, USB_BULK_ADVANCED_SENSING_CHANNEL_ID), ULKA_STAT_ERR);
    EXPECT_EQ(CountLog("USB BULK init failed"), 1);
    EXPECT_EQ(UlkaChannel_GetBigDataListInstance()->count, 0u);
    ASSERT_EQ(UlkaChannel_InitUSBBulkChannel(1, 2, 3, 0x81, 0x01, USB_BULK_ADVANCED_SENSING_CHANNEL_ID), ULKA_STAT_OK);
    EXPECT_EQ(Item(UlkaChannel_GetBigDataListInstance(), USB_BULK_ADVANCED_SENSING_CHANNEL_ID)->bufLen, 0x80000u);
    EXPECT_EQ(FakeUsbOpenCount(), 1);
    // The id is taken, so this must fail without leaving a second device open; the count stays at
    // 1.
    EXPECT_EQ(UlkaChannel_InitUSBBulkChannel(1, 2, 3, 0x81, 0x01, USB_BULK_ADVANCED_SENSING_CHANNEL_ID), ULKA_STAT_ERR);
    EXPECT_EQ(FakeUsbOpenCount(), 1);
    EXPECT_EQ(UlkaChannel_DeinitInstance(), ULKA_STAT_OK);
    EXPECT_EQ(FakeUsbOpenCount(), 0);
    // TearDown expects to take down a live instance, so one is created again after the explicit
    // deinit.
    ASSERT_EQ(UlkaChannel_InitInstance(), ULKA_STAT_OK);
}
