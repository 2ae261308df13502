// libFuzzer target: the link core's whole receive path on arbitrary bytes, driven on one
// thread. Byte 0 picks the line (bit 0 clear: SDK frames of the flight-controller line, set: V1
// frames of the USB ACM line); the rest arrives as that line's byte stream. It goes through the
// channel's assembly and Unpack into the channel queue, then, as the engine's receive task
// takes it off the queue, through UlkaCommand_DealCmd: acknowledgement matching against four
// requests waiting on each line, and dispatch to the handlers registered for SDK and V1
// commands. Every handler and completion reads exactly the data it was given.
#include <cstring>
#include <vector>

#include "link/internal/channel.h"
#include "link/internal/command.h"
#include "link/fuzz_common.h"
#include "link/internal/msg_queue.h"
#include "link/internal/protocol_sdk.h"
#include "link/request.h"

namespace {

const char *const kKeyText = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

volatile uint32_t g_sink;

void Touch(const T_CmdInfo *info, const uint8_t *data) {
    link_test::Check(info != nullptr && (info->dataLen == 0 || data != nullptr));
    uint32_t sum = 0;
    for (uint32_t i = 0; i < info->dataLen; ++i) sum += data[i];
    g_sink = sum;
}

int g_requests;
int g_answers;

E_UlkaStat OnRequest(T_CmdHandle *, const T_CmdInfo *info, const uint8_t *data, void *) {
    Touch(info, data);
    ++g_requests;
    return ULKA_STAT_OK;
}

void OnAnswer(const T_CmdInfo *info, const uint8_t *data, void *, E_UlkaStat stat) {
    link_test::Check(stat == ULKA_STAT_OK);
    Touch(info, data);
    ++g_answers;
}

// Requests of every command set a peer sends unasked, and one table per protocol.
T_RecvCmdItem g_items[] = {
    {0, 0, 0x00, 0xFC, MASK_HOST_DEVICE_SET_ID, nullptr, OnRequest},  // heartbeat
    {0, 0, 0x02, 0x00, MASK_HOST_DEVICE_SET_ID, nullptr, OnRequest},  // broadcast
    {0, 0, 0x02, 0x05, MASK_HOST_DEVICE_SET_ID, nullptr, OnRequest},  // subscription push
    {0, 0, 0x03, 0x1B, MASK_HOST_DEVICE_SET_ID, nullptr, OnRequest},
    {0, 0, 0x21, 0x06, MASK_HOST_DEVICE_SET_ID, nullptr, OnRequest},  // health push
    {0, 0, 0x3C, 0x37, MASK_HOST_DEVICE_SET_ID, nullptr, OnRequest},  // firewall
    {0, 0, 0x01, 0x00, MASK_HOST_DEVICE_SET_ID, nullptr, nullptr},    // consumed without a call
};

struct Line {
    T_ChannelItem channel;
    std::vector<uint8_t> parseBuf;
    std::vector<uint8_t> msgBuf;
};

// A channel record as opening a port makes it, without the port: the fixture hands the bytes in.
void MakeLine(Line &line, E_ProtocolType type, uint32_t channelId) {
    std::memset(static_cast<void *>(&line.channel), 0, sizeof(line.channel));
    T_ChannelItem &ch = line.channel;
    ch.name = "UART";
    ch.channelId = channelId;
    ch.bufLen = ULKA_CHANNEL_UART_BUF_LEN;
    line.parseBuf.assign(ch.bufLen, 0);
    line.msgBuf.assign(sizeof(T_CmdInfo) + ch.bufLen, 0);
    ch.parse.parseBuff = line.parseBuf.data();
    ch.parse.parseBuffLen = ch.bufLen;
    ch.msgBuff = line.msgBuf.data();
    link_test::Check(UlkaProtocol_getProtocolOps(type, &ch.protoOps) == ULKA_STAT_OK);
}

// Four requests of the line waiting for their answers, in the engine's table and in the
// protocol's session table (the SDK protocol only takes an answer to a request it packed).
void ArmRequests(T_CmdHandle &engine, Line &line, E_ProtocolType type) {
    uint8_t buf[64];
    const uint8_t data = 1;
    for (uint16_t seq = 0; seq < 4; ++seq) {
        const uint8_t cmdSet = seq == 1 ? 0x03 : 0x01;
        const uint8_t cmdId = seq == 1 ? 0x1B : static_cast<uint8_t>(seq);
        T_CmdInfo req = UlkaRequest_Make(ULKA_ROUTE_FC_UART, 42, 3, cmdSet, cmdId, 1, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
        req.protoType = type;
        req.seqNum = seq;
        req.channelId = line.channel.channelId;
        uint32_t len = 0;
        link_test::Check(line.channel.protoOps.Pack(line.channel.protocolHandle, buf, sizeof(buf), &len, &req,
                                                    &data) == ULKA_STAT_OK);
        T_CmdWaitAckItem &item = engine.waitAckItem[type == PROTOCOL_SDK ? seq : 4 + seq];
        item.isValid = true;
        item.timeOut = 1000;
        item.retryTimes = 0;
        item.sendInfo = req;
        item.callback = OnAnswer;
        item.userData = nullptr;
        item.sending = false;
    }
}

// What the engine's receive task does with each frame in the channel queue.
void DrainQueue(T_CmdHandle &engine) {
    T_Msgq *q = UlkaChannel_GetMsgqInstance();
    for (;;) {
        T_CmdInfo info;
        uint32_t len = sizeof(info);
        const E_UlkaStat got = UlkaMsgq_Recv(q, reinterpret_cast<uint8_t *>(&info), &len, ULKA_MSGQ_WAIT_NONE);
        if (got == ULKA_STAT_NOT_READY) return;
        // A frame is posted whole: descriptor and data are there together.
        link_test::Check(got == ULKA_STAT_OK && len == sizeof(info));
        link_test::Check(info.dataLen <= ULKA_CMD_DATA_MAX);
        // The data in a block of exactly its length, so a read past it is seen.
        std::vector<uint8_t> data(info.dataLen == 0 ? 1 : info.dataLen);
        uint32_t have = 0;
        while (have < info.dataLen) {
            uint32_t n = info.dataLen - have;
            link_test::Check(UlkaMsgq_Recv(q, data.data() + have, &n, ULKA_MSGQ_WAIT_NONE) == ULKA_STAT_OK);
            have += n;
        }
        UlkaCommand_DealCmd(&engine, &info, data.data());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static T_CmdHandle *engine = [] {
        link_test::Setup(PROTOCOL_SDK);
        link_test::Check(UlkaProtocol_setSdkKey(kKeyText) == ULKA_STAT_OK);
        link_test::Check(UlkaChannel_MsgQueueInit() == ULKA_STAT_OK);
        auto *h = new T_CmdHandle();
        std::memset(static_cast<void *>(h), 0, sizeof(*h));
        link_test::Check(UlkaOsal_MutexCreate(&h->waitAckItemMutex) == ULKA_STAT_OK);
        link_test::Check(UlkaOsal_MutexCreate(&h->recvCmdHandleListMutex) == ULKA_STAT_OK);
        // Registered as a registration leaves the table; registering itself needs the running
        // engine, whose threads this target does without.
        for (E_ProtocolType type : {PROTOCOL_SDK, PROTOCOL_V1}) {
            h->recvCmdHandleList[h->recvCmdHandleListCount++] =
                T_RecvCmdHandle{g_items, type, static_cast<uint16_t>(sizeof(g_items) / sizeof(g_items[0]))};
        }
        return h;
    }();
    static Line sdk, v1;
    static const bool lines = [] {
        MakeLine(sdk, PROTOCOL_SDK, FC_UART_CHANNEL_ID);
        MakeLine(v1, PROTOCOL_V1, USB_ACM_CHANNEL_ID);
        return true;
    }();
    (void)lines;
    if (size < 1) return 0;
    const E_ProtocolType type = (bytes[0] & 1) != 0 ? PROTOCOL_V1 : PROTOCOL_SDK;
    Line &line = type == PROTOCOL_V1 ? v1 : sdk;
    // A fresh assembly and session table for every input, so a crash replays from its input.
    line.channel.parse.parseIndex = 0;
    link_test::Check(line.channel.protoOps.Init(&line.channel.protocolHandle) == ULKA_STAT_OK);
    for (T_CmdWaitAckItem &item : engine->waitAckItem) item.isValid = false;
    ArmRequests(*engine, line, type);

    // The bytes as the line delivers them, in reads of a few sizes. The engine's task empties the
    // channel queue while the line reads; here it is emptied after each read, so a read stays
    // short enough that its frames always fit the queue (a full queue holds the line a second).
    size_t pos = 1;
    const size_t reads[] = {1, 3, 16, 64, 40};
    for (int i = 0; pos < size; ++i) {
        size_t n = reads[i % 5];
        if (n > size - pos) n = size - pos;
        std::vector<uint8_t> chunk(bytes + pos, bytes + pos + n);
        UlkaChannel_RecvProcess(&line.channel, chunk.data(), static_cast<uint32_t>(n));
        pos += n;
        DrainQueue(*engine);
    }
    link_test::Check(line.channel.protoOps.Deinit(line.channel.protocolHandle) == ULKA_STAT_OK);
    line.channel.protocolHandle = nullptr;
    return 0;
}
