/*
 * Moves messages over a channel without acknowledgements or resends. The sender cuts the data into
 * numbered packets, marks the final one and lets the flow control code pace it after each packet.
 * The reader joins payloads from the receive queue until the marked packet, a full buffer, a pause
 * or a restarted sequence number ends the read. Bytes it cannot hand out are parked in the
 * channel's left_data, which the next read must empty before it looks at the queue.
 */
#include <cstring>

#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/internal/kiv_trans.h"
#include "kiv/internal/kiv_transfer.h"

#define ALOG_E(fmt, ...) KIV_LOG_E(KIV_API_TAG, fmt, ##__VA_ARGS__)
#define ALOG_I(fmt, ...) KIV_LOG_I(KIV_API_TAG, fmt, ##__VA_ARGS__)

// The longest silence allowed once a read has data; after it, the read returns what it has as a
// success.
#define KIV_UNRELIABLE_PAUSE_MS 300u
// A reader that waits for the first packet looks at its channel this often.
#define KIV_UNRELIABLE_IDLE_SLICE_MS 1000u

// The device check comes first, so its limit applies whatever the channel's version is.
uint32_t kiv_get_data_buf_size(kiv_channel_ctx *channel, uint32_t machineType) {
    if (machineType == KIV_DEVICE_TOVA) return 232;
    return kiv_load(&channel->version) == KIV_VERSION_LEGACY ? KIV_PACKET_LEGACY_MAX_PAYLOAD : KIV_PACKET_MAX_PAYLOAD;
}

// Drains without waiting and gives queued packet buffers back to the pool, which would otherwise
// lose them. The loop ends only when a receive fails or yields nothing, so even a complete drain
// returns a non-zero code.
int32_t kiv_clear_msgq(kiv_msgq_t msgq) {
    if (msgq == 0) return KIV_RET_PARAM_ERR;
    for (;;) {
        kiv_layer_msg msg;
        uint32_t len = sizeof(msg);
        memset(&msg, 0, sizeof(msg));
        int32_t ret = kiv_osal_msgq_recv(msgq, &msg, &len, 0);
        if (ret != 0) return ret;
        if (len == 0) return KIV_RET_NOT_READY;
        if (msg.type == KIV_CHANNEL_MSG_PACKET && msg.data != 0) kiv_put_buffer((uint8_t *)msg.data);
    }
}

// Writes only the fields listed, so the caller has to zero the buffer beforehand. Unlike the flow
// reports, data packets carry the channel's own version.
void kiv_fill_data_header(kiv_channel_ctx *channel, uint8_t *pkt, uint16_t type, uint16_t seq, uint32_t payloadLen) {
    kiv_pkt_put16(pkt, KIV_PKT_OFF_VERSION, kiv_load(&channel->version));
    kiv_pkt_put16(pkt, KIV_PKT_OFF_SRC_PAD, KIV_PKT_PAD);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_DST_PAD, KIV_PKT_PAD);
    pkt[KIV_PKT_OFF_DST_TYPE] = (uint8_t)channel->peer_device_type;
    pkt[KIV_PKT_OFF_DST_INDEX] = channel->peer_device_index;
    kiv_pkt_put16(pkt, KIV_PKT_OFF_SRC_CHANNEL, channel->local_channel_id);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_DST_CHANNEL, channel->peer_channel_id);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_TYPE, type);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_SEQ, seq);
    kiv_pkt_put32(pkt, KIV_PKT_OFF_PAYLOAD_LEN, payloadLen);
}

int32_t kiv_send_data_unreliable(kiv_channel_ctx *channel, const uint8_t *data, uint32_t length, uint32_t *sent) {
    uint32_t total = 0;
    // Numbering restarts for every message, so its first packet is number 1; the reader relies on
    // this to tell messages apart.
    channel->send_seq_num = 0;
    uint32_t machine = kiv_get_machine_type();
    uint32_t payloadSize = kiv_get_data_buf_size(channel, machine);
    KIV_LOG_I("", "machine type %d, data_buf_size %d", machine, payloadSize);
    uint16_t bufSize =
        kiv_load(&channel->version) == KIV_VERSION_LEGACY ? KIV_PACKET_LEGACY_MAX_LEN : KIV_PACKET_MAX_LEN;
    while (total < length) {
        kiv_layer_msg msg;
        uint32_t len = sizeof(msg);
        memset(&msg, 0, sizeof(msg));
        // Polled without waiting before each packet, so a disconnect stops a long message between
        // two packets. Any other complete message ends the transfer as failed.
        if (kiv_osal_msgq_recv(channel->send_msgq, &msg, &len, 0) == 0 && len == sizeof(msg)) {
            ALOG_I("%s receive msg:%d", __FUNCTION__, msg.type);
            if (msg.type == KIV_CHANNEL_MSG_DISCONNECTED) {
                kiv_clear_msgq(channel->send_msgq);
                return KIV_RET_CLOSED;
            }
            // No answers belong to this transfer; a stray packet still goes back to the pool.
            if (msg.type == KIV_CHANNEL_MSG_PACKET && msg.data != 0) kiv_put_buffer((uint8_t *)msg.data);
            ALOG_E("%s recv wrong msg:%d", __FUNCTION__, msg.type);
            return KIV_RET_FAILED;
        }
        uint8_t *pkt = kiv_get_buffer(bufSize, 0);
        if (pkt == nullptr) {
            ALOG_E("%s kiv get buffer failed", __FUNCTION__);
            *sent = total;
            return KIV_RET_NO_MEMORY;
        }
        memset(pkt, 0, bufSize);
        uint32_t left = length - total;
        uint32_t payload = left < payloadSize ? left : payloadSize;
        // The comparison includes equality, so a message that fills its packets exactly needs no
        // empty closing one. With a limit of 232, 500 bytes go out as 232, 232 and 36, and 464
        // bytes as two packets, the second marked last.
        uint16_t type = left <= payloadSize ? KIV_PKT_DATA_LAST : KIV_PKT_DATA;
        channel->send_seq_num = (uint16_t)(channel->send_seq_num + 1);
        kiv_fill_data_header(channel, pkt, type, channel->send_seq_num, payload);
        ALOG_I("len =%d cur send len:%d total_send_len:%d ", length, payload, total);
        memcpy(pkt + KIV_PACKET_HEADER_LEN, data + total, payload);
        int32_t ret = kiv_send_packet_to_net_layer(pkt, (uint16_t)(payload + KIV_PACKET_HEADER_LEN), 0);
        if (ret != 0) {
            ALOG_E("%s send packet to net layer failed:%d", __FUNCTION__, ret);
            *sent = total;
            // A refused packet is still owned here. Earlier packets have already gone out, so the
            // total reported covers those and leaves this one out.
            kiv_put_buffer(pkt);
            return ret;
        }
        kiv_stack_current()->counters.packet_data_gen_count++;
        total += payload;
        // The packet has already been handed over, so the result is ignored and only the sleeps
        // inside matter: they space out the next packet.
        kiv_write_flow_ctrl_process(channel);
        kiv_osal_msleep(1);
    }
    *sent = total;
    return 0;
}

// Keeps the bytes a read could not take for the next read.
static int32_t keep_left(kiv_channel_ctx *channel, const uint8_t *bytes, uint32_t n, bool endsMessage) {
    // Layout is a 4-byte length followed by the bytes. The channel owns the block until a read
    // drains it, and left_data must be null by now or the older block would leak; the reader
    // ensures this by emptying it first.
    uint8_t *block = (uint8_t *)kiv_osal_malloc(n + 4);
    if (block == nullptr) return KIV_RET_NO_MEMORY;
    memcpy(block, &n, 4);
    memcpy(block + 4, bytes, n);
    channel->left_data = block;
    kiv_rec(channel)->left_ends_message = endsMessage ? 1 : 0;
    return 0;
}

// Returns 0 with a partial count when a pause or a new message cuts the read short. Missing
// packets are not reported: any higher sequence number is accepted, so a gap just makes the data
// shorter.
int32_t kiv_recv_data_unreliable(kiv_channel_ctx *channel, uint8_t *buffer, uint32_t capacity, uint32_t *received) {
    uint32_t got = 0;
    uint16_t lastSeq = 0;
    bool firstSeen = false;
    if (channel->left_data != nullptr) {
        uint32_t held;
        memcpy(&held, channel->left_data, 4);
        if (held > capacity) {
            memcpy(buffer, channel->left_data + 4, capacity);
            // The rest moves to the front, with memmove because the ranges can overlap. With 600
            // bytes held and room for 256, three reads return 256, 256 and 88, and only the last
            // one frees the block.
            memmove(channel->left_data + 4, channel->left_data + 4 + capacity, held - capacity);
            held -= capacity;
            memcpy(channel->left_data, &held, 4);
            *received = capacity;
            return 0;
        }
        memcpy(buffer, channel->left_data + 4, held);
        kiv_osal_free(channel->left_data);
        channel->left_data = nullptr;
        got = held;
        // The tail of a message ends the read, so it is never joined to the next message.
        bool ended = kiv_rec(channel)->left_ends_message != 0;
        kiv_rec(channel)->left_ends_message = 0;
        // If the held bytes were not a tail and there is room left, the read goes on with the
        // queue; having data already, it then waits only for the short pause.
        if (got == capacity || ended) {
            *received = got;
            return 0;
        }
    }
    uint32_t payloadMax =
        kiv_load(&channel->version) == KIV_VERSION_LEGACY ? KIV_PACKET_LEGACY_MAX_PAYLOAD : KIV_PACKET_MAX_PAYLOAD;
    for (;;) {
        // The long wait applies only before anything has arrived. An empty first packet also ends
        // it, through firstSeen.
        bool waiting = got == 0 && !firstSeen;
        uint32_t wait = waiting ? KIV_UNRELIABLE_IDLE_SLICE_MS : KIV_UNRELIABLE_PAUSE_MS;
        kiv_layer_msg msg;
        uint32_t len = sizeof(msg);
        memset(&msg, 0, sizeof(msg));
        int32_t ret = kiv_osal_msgq_recv(channel->recv_msgq, &msg, &len, wait);
        if (ret == KIV_RET_TIMEOUT) {
            if (waiting) {
                // Nothing yet: wait on unless the channel went away without a notice.
                if (kiv_load(&channel->state) != KIV_CHL_STATE_CONNECTED) return KIV_RET_CLOSED;
                continue;
            }
            *received = got;
            return 0;
        }
        if (ret != 0) {
            *received = got;
            return ret;
        }
        if (msg.type == KIV_CHANNEL_MSG_DISCONNECTED) {
            *received = got;
            return KIV_RET_CLOSED;
        }
        if (msg.type != KIV_CHANNEL_MSG_PACKET || msg.data == 0) {
            ALOG_E("%s we do not deal other case now:%d", __FUNCTION__, msg.type);
        } else {
            uint8_t *pkt = (uint8_t *)msg.data;
            kiv_packet_header h;
            kiv_packet_header_read(pkt, &h);
            ALOG_I("%s, recv data info: packet type:0x%x, recvdata_length:%d, packet buffer length:%d", __FUNCTION__,
                   h.type, h.payload_len, msg.length);
            if (!(h.type & KIV_PKT_BIT_DATA)) {
                ALOG_E("%s receive not data  packet", __FUNCTION__);
                kiv_put_buffer(pkt);
                *received = got;
                return KIV_RET_RECV_ERR;
            }
            // The length field is the sender's word; only what was delivered may be copied.
            if (msg.length < KIV_PACKET_HEADER_LEN || h.payload_len != (uint32_t)msg.length - KIV_PACKET_HEADER_LEN ||
                h.payload_len > payloadMax) {
                ALOG_E("%s get invalid packet, type: %x, seq_num: %d", __FUNCTION__, h.type, h.seq);
                kiv_put_buffer(pkt);
                continue;
            }
            const uint8_t *payload = pkt + KIV_PACKET_HEADER_LEN;
            uint32_t p = h.payload_len;
            // A number that does not rise means the sender has begun another message, as when the
            // last packet of the previous one was lost. After 1 and 2, a packet numbered 1 is kept
            // for the next read, and this read ends with what it has.
            if (h.seq <= lastSeq) {
                ret = keep_left(channel, payload, p, (h.type & KIV_PKT_BIT_LAST) != 0);
                kiv_put_buffer(pkt);
                if (ret != 0) {
                    ALOG_E("%s alloc memory for left  data failed", __FUNCTION__);
                    return KIV_RET_NO_MEMORY;
                }
                *received = got;
                return 0;
            }
            lastSeq = h.seq;
            if (!firstSeen) {
                firstSeen = true;
                ALOG_I("%s, first seq num:%d", __FUNCTION__, h.seq);
            }
            // Comparing with the room left avoids an overflowing sum; got never exceeds capacity.
            // With a capacity of 300 and payloads of 232, the second packet gives 68 bytes now and
            // leaves 164 for the next read.
            if (p > capacity - got) {
                uint32_t fit = capacity - got;
                memcpy(buffer + got, payload, fit);
                got += fit;
                ret = keep_left(channel, payload + fit, p - fit, (h.type & KIV_PKT_BIT_LAST) != 0);
                // Released only after keep_left has copied the rest, since payload points into
                // this buffer.
                kiv_put_buffer(pkt);
                *received = got;
                if (ret != 0) {
                    ALOG_E("%s alloc memory for left  data failed", __FUNCTION__);
                    return KIV_RET_NO_MEMORY;
                }
                return 0;
            }
            memcpy(buffer + got, payload, p);
            got += p;
            bool last = (h.type & KIV_PKT_BIT_LAST) != 0;
            kiv_put_buffer(pkt);
            if (last) {
                *received = got;
                return 0;
            }
        }
        // A full buffer ends the read even without a last packet. The remaining packets stay
        // queued, and the next read accepts them because its lastSeq starts at 0 again.
        if (got >= capacity) {
            *received = got;
            return 0;
        }
    }
}
