// libFuzzer target: the bulk node's receive path as the aircraft drives it. The input is a row
// of bulk transfers, each a two-byte length and its bytes; each is handed to the node's command
// handler (in a block of exactly its length, as the command engine hands it over), which files
// it in the node's ring, and the link layer reads the ring through the node's own receive
// operation. A read never joins two transfers, and every packet accepted must have been checked
// whole. Sleeps return at once: nothing else runs to fill the ring.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kiv/fuzz_env.h"
#include "kiv/internal/kiv_bulk_node.h"
#include "kiv/internal/kiv_link.h"
#include "kiv/internal/kiv_packet.h"
#include "kiv/internal/kiv_stack.h"
#include "support/cmd_info.h"

namespace {

// The ring as a connect leaves it, without the command engine the connect registers with.
void OpenRing() {
    kiv_bulk_state &bulk = kiv_stack_current()->bulk;
    for (kiv_bulk_slot &slot : bulk.s_recvCtx.slots) {
        if (slot.buffer == nullptr) {
            slot.buffer = static_cast<uint8_t *>(kiv_osal_malloc(KIV_BULK_MAX_LEN));
            if (slot.buffer == nullptr) abort();
        }
        slot.length = 0;
        slot.full.store(0);
    }
    bulk.s_recvCtx.write_index = 0;
    bulk.s_recvCtx.read_index = 0;
    bulk.s_recvCtx.offset = 0;
    bulk.accepting.store(1);
}

void ReadOne(kiv_link_node *node, std::vector<uint8_t> &buffer) {
    const uint16_t room = static_cast<uint16_t>(buffer.size());
    int32_t r = kiv_link_layer_recv(node, buffer.data(), room);
    if (r > 0) {
        if (r < static_cast<int32_t>(KIV_PACKET_HEADER_LEN) || r > room) abort();
        uint32_t total = 0;
        if (kiv_packet_check_header(buffer.data(), static_cast<uint32_t>(r), room, &total) != 0 ||
            total != static_cast<uint32_t>(r) || kiv_packet_check_crc(buffer.data(), total) != 0) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    kiv_test::SetupInstantWaits(true);
    static kiv_link_node node;
    static const bool filled = (kiv_bulk_node_fill_ops(&node.ops), true);
    (void)filled;
    kiv_stack *stack = kiv_stack_current();
    for (uint16_t room : {static_cast<uint16_t>(4096), static_cast<uint16_t>(57344)}) {
        OpenRing();
        // The buffer is as long as the room: ASan catches any write past it.
        std::vector<uint8_t> buffer(room);
        size_t pos = 0;
        int reads = 0;
        while (pos + 2 <= size && reads < 256) {
            size_t n = bytes[pos] | (bytes[pos + 1] << 8);
            pos += 2;
            n = std::min(n, size - pos);
            std::vector<uint8_t> transfer(bytes + pos, bytes + pos + n);
            pos += n;
            T_CmdInfo info = ulka_test::DeliveredInfo(KIV_BULK_CMD_SET, KIV_BULK_CMD_ID, static_cast<uint32_t>(n));
            info.protoType = PROTOCOL_USBMC;
            // The engine hands over its receive buffer even for an empty command, never null.
            static uint8_t empty;
            const uint8_t *data = transfer.empty() ? &empty : transfer.data();
            // A full ring refuses the transfer; the reader then empties a slot.
            if (kivRecvHandler(nullptr, &info, data, stack) != ULKA_STAT_OK) {
                ReadOne(&node, buffer);
                reads++;
            }
            ReadOne(&node, buffer);
            reads++;
        }
        for (int i = 0; i < 16; i++, reads++) ReadOne(&node, buffer);
    }
    return 0;
}
