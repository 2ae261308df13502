// libFuzzer target: the link node's receive path. The input is a row of transfers, each a
// two-byte length and its bytes; the node's receive operation hands them out as the bulk node
// does, never joining two, and every packet accepted must have been checked whole.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_env.h"
#include "kiv/kiv_link.h"
#include "kiv/kiv_packet.h"

namespace {

struct Feed {
    const uint8_t *bytes;
    size_t size;
    size_t pos;
    std::vector<uint8_t> current;
    size_t offset;
};

Feed g_feed;

int32_t FeedRecv(kiv_link_node *, uint8_t *buffer, uint16_t length) {
    if (g_feed.offset >= g_feed.current.size()) {
        if (g_feed.pos + 2 > g_feed.size) return 0;
        size_t n = g_feed.bytes[g_feed.pos] | (g_feed.bytes[g_feed.pos + 1] << 8);
        g_feed.pos += 2;
        n = std::min(n, g_feed.size - g_feed.pos);
        g_feed.current.assign(g_feed.bytes + g_feed.pos, g_feed.bytes + g_feed.pos + n);
        g_feed.pos += n;
        g_feed.offset = 0;
        if (n == 0) return 0;
    }
    size_t n = std::min<size_t>(length, g_feed.current.size() - g_feed.offset);
    memcpy(buffer, g_feed.current.data() + g_feed.offset, n);
    g_feed.offset += n;
    return static_cast<int32_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    kivfuzz::Setup();
    static kiv_link_node node;
    node.ops.recv = FeedRecv;
    g_feed = Feed{bytes, size, 0, {}, 0};
    for (uint16_t room : {static_cast<uint16_t>(4096), static_cast<uint16_t>(57344)}) {
        g_feed = Feed{bytes, size, 0, {}, 0};
        // The buffer is as long as the room: ASan catches any write past it.
        std::vector<uint8_t> buffer(room);
        for (int i = 0; i < 64 && g_feed.pos < g_feed.size; ++i) {
            int32_t r = kiv_link_layer_recv(&node, buffer.data(), room);
            if (r > 0) {
                if (r < static_cast<int32_t>(KIV_PACKET_HEADER_LEN) || r > room) abort();
                uint32_t total = 0;
                if (kiv_packet_check_header(buffer.data(), static_cast<uint32_t>(r), room, &total) != 0 ||
                    total != static_cast<uint32_t>(r) || kiv_packet_check_crc(buffer.data(), total) != 0) {
                    abort();
                }
            }
        }
    }
    return 0;
}
