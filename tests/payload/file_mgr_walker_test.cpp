// The bulk payload walker and the message checks, fed hand-built bytes directly.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "link/internal/crc.h"
#include "link/internal/ulka_le.h"
#include "payload/internal/file_mgr_impl.h"
#include "sim/frames.h"

using namespace KRO::ULKA;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a transfer message of a 10-byte header followed by the body. Byte 1 packs func into the
// low five bits and task above them; the 16-bit word at offset 2 holds the length in 12 bits and
// the last-message flag at 0x1000. A three-byte body with last set gives 0x100D. lengthDelta
// changes only the announced length, never the bytes carried, so tests can make the two disagree.
Bytes msg(uint8_t func, uint8_t task, uint32_t seq, bool last, const Bytes &body, int lengthDelta = 0) {
    Bytes m(10 + body.size());
    m[0] = 0x4A;
    m[1] = static_cast<uint8_t>(func | task << 5);
    UlkaLe_Put16(m.data() + 2, static_cast<uint16_t>(((m.size() + lengthDelta) & 0xFFF) | (last ? 0x1000 : 0)));
    UlkaLe_Put16(m.data() + 4, 999);
    UlkaLe_Put32(m.data() + 6, seq);
    std::memcpy(m.data() + 10, body.data(), body.size());
    return m;
}

Bytes v1(const Bytes &message) {
    KRO::ULKA::sim::V1Fields f;
    f.sender = 1;
    f.receiver = 2;
    f.cmdSet = 0x00;
    f.cmdId = 0x27;
    return *KRO::ULKA::sim::encodeV1(f, message);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Calls the acknowledgement callback as the link would, with the manager as user data and the
// frames as one payload. dataLen has to match the payload, since it is the only length handed
// over.
E_UlkaStat feed(FileMgrImpl &mgr, const Bytes &payload) {
    T_CmdInfo info{};
    info.dataLen = static_cast<uint32_t>(payload.size());
    return FileMgrImpl::downloadFileAckCB(nullptr, &info, payload.data(), &mgr);
}

// A list task that only records: the window is opened as a start would, without a link.
void openList(FileMgrImpl &mgr) {
    // The window has to exist before anything is fed, because the tests read their results back
    // from it through FindBlockByIndex.
    mgr.fileListHandler->download_buffer_->InitBufferQueue(5000, 0);
    mgr.fileListHandler->downloadState = RECVING_FILE_LIST;
}

TEST(FileMgrWalker, FramesBeforeAFaultyOneStayHandled) {
    const Bytes entry(18, 0);
    const Bytes first = v1(msg(1, 0, 0, false, Bytes(8, 0)));
    const Bytes second = v1(msg(1, 0, 1, false, entry));
    Bytes badCrc = second;
    // Flipping a byte keeps the frame's length, so the walker still finds a whole frame and only
    // the check fails.
    badCrc[12] ^= 0xFF;
    Bytes badHeader = second;
    badHeader[3] ^= 0xFF;
    struct Case {
        const char *name;
        Bytes payload;
        E_UlkaStat stat;
        int stored;  // list messages in the window afterwards
    } cases[] = {
        {"two whole frames", cat({first, second}), ULKA_STAT_OK, 2},
        {"second cut short", cat({first, Bytes(second.begin(), second.end() - 4)}), ULKA_STAT_SYS_ERR, 1},
        {"two bytes left over", cat({first, Bytes{0x55, 0x0D}}), ULKA_STAT_SYS_ERR, 1},
        {"frame check value spoilt", cat({first, badCrc}), ULKA_STAT_SYS_ERR, 1},
        {"header check value spoilt", cat({first, badHeader}), ULKA_STAT_SYS_ERR, 1},
        {"length below a frame", cat({first, Bytes{0x55, 0x05, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
         ULKA_STAT_SYS_ERR, 1},
        {"empty", {}, ULKA_STAT_OK, 0},
    };
    for (const Case &c : cases) {
        // A new manager for each case keeps messages stored by one case out of the next one's
        // count.
        FileMgrImpl mgr(nullptr);
        openList(mgr);
        EXPECT_EQ(feed(mgr, c.payload), c.stat) << c.name;
        int stored = 0;
        // Looks one index past the two sequence numbers in use, so a message stored in the wrong
        // place there would spoil the count.
        for (int i = 0; i < 3; ++i) stored += mgr.fileListHandler->download_buffer_->FindBlockByIndex(i) ? 1 : 0;
        EXPECT_EQ(stored, c.stored) << c.name;
    }
    T_CmdInfo info{};
    // Missing arguments give ULKA_STAT_ERR, which differs from the ULKA_STAT_SYS_ERR of a
    // malformed payload.
    EXPECT_EQ(FileMgrImpl::downloadFileAckCB(nullptr, nullptr, nullptr, nullptr), ULKA_STAT_ERR);
    EXPECT_EQ(FileMgrImpl::downloadFileAckCB(nullptr, &info, nullptr, nullptr), ULKA_STAT_ERR);
}

TEST(FileMgrWalker, MessageLengthMustFitItsFrame) {
    struct Case {
        const char *name;
        Bytes message;
        bool stored;
    } cases[] = {
        {"exact", msg(1, 0, 0, false, Bytes(8, 0)), true},
        {"announces more than it carries", msg(1, 0, 0, false, Bytes(8, 0), 1), false},
        {"announces less than a header", msg(1, 0, 0, false, Bytes(8, 0), -9), false},
        {"shorter than a header", Bytes{0x4A, 0x01, 0x05, 0x00}, false},
        {"carries more than it announces", msg(1, 0, 0, false, Bytes(8, 0), -4), true},
    };
    for (const Case &c : cases) {
        FileMgrImpl mgr(nullptr);
        openList(mgr);
        // The enclosing frame is valid in each case, so the walk returns OK even when the message
        // inside is dropped; only the window shows the difference.
        EXPECT_EQ(feed(mgr, v1(c.message)), ULKA_STAT_OK) << c.name;
        EXPECT_EQ(mgr.fileListHandler->download_buffer_->FindBlockByIndex(0), c.stored) << c.name;
    }
}

TEST(FileMgrWalker, TransferHeaderFieldsAndBuiltMessages) {
    TransferMsg m{};
    const Bytes raw = msg(1, 1, 0x01020304, true, Bytes(3, 9));
    ASSERT_TRUE(parseTransferMsg(raw.data(), static_cast<uint32_t>(raw.size()), &m));
    // The first byte, 0x4A, carries both values: 10 in its low bits and version 1 in its top two.
    EXPECT_EQ(m.headerLength, 10);
    EXPECT_EQ(m.version, 1);
    EXPECT_EQ(m.funcId, 1);
    EXPECT_EQ(m.taskId, 1);
    EXPECT_EQ(m.msgLength, 13);
    EXPECT_EQ(m.msgFlag, 1);
    EXPECT_EQ(m.sessionId, 999);
    EXPECT_EQ(m.seq, 0x01020304u);

    uint8_t out[kTransferMaxMsgLen];
    const uint8_t ack[5] = {0x25, 0, 0, 0, 0};
    const uint32_t len = buildTransferMsg(2, 1, 0, ack, sizeof ack, out);
    // Byte 1 is 2 | 1 << 5 = 0x22, the length is 10 + 5 = 0x0F without the last flag, and e7 03 is
    // session 999, which the builder supplies itself as it takes no session argument.
    EXPECT_EQ(KRO::ULKA::sim::hex(Bytes(out, out + len)), "4a 22 0f 00 e7 03 00 00 00 00 25 00 00 00 00");
}

}  // namespace
