#include <cstring>

#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_reliable_step.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/internal/kiv_trans.h"
#include "kiv/internal/kiv_transfer.h"

#define KIV_RECV_FIRST_WAIT_MS 4000u
#define KIV_RECV_WAIT_MS 300u
#define KIV_RECV_FAIL_LIMIT 4u
#define KIV_RECV_FINISH_PASSES 5u

int32_t kiv_add_to_recv_table(kiv_recv_table_item *table, uint8_t *count, uint16_t seq, uint8_t *pointer,
                              uint32_t length) {
    for (uint32_t i = 0; i < KIV_RECV_WINDOW_SLOTS; i++) {
        if (table[i].in_use) continue;
        table[i].seq = seq;
        table[i].packet = pointer;
        table[i].length = length;
        table[i].in_use = 1;
        (*count)++;
        return 0;
    }
    return KIV_RET_FAILED;
}

int32_t kiv_search_recv_table(kiv_recv_table_item *table, uint8_t *count, uint16_t seq, uint8_t **pointer,
                              uint32_t *length) {
    if (*count == 0) return KIV_RET_FAILED;
    for (uint32_t i = 0; i < KIV_RECV_WINDOW_SLOTS; i++) {
        if (!table[i].in_use || table[i].seq != seq) continue;
        *pointer = table[i].packet;
        *length = table[i].length;
        table[i].in_use = 0;
        (*count)--;
        return 0;
    }
    return KIV_RET_FAILED;
}

int32_t kiv_query_recv_table(const kiv_recv_table_item *table, uint8_t count, uint16_t *seq, uint8_t **pointer,
                             uint32_t *length) {
    if (count == 0) return KIV_RET_FAILED;
    for (uint32_t i = 0; i < KIV_RECV_WINDOW_SLOTS; i++) {
        if (!table[i].in_use) continue;
        *seq = table[i].seq;
        *pointer = table[i].packet;
        *length = table[i].length;
        return 0;
    }
    return KIV_RET_FAILED;
}

int32_t get_packet_from_cache(kiv_channel_ctx *channel, uint16_t seq, uint8_t **packet, uint32_t *length) {
    if (channel->cache_table_count == 0) return KIV_RET_FAILED;
    for (uint32_t i = 0; i < KIV_RECV_WINDOW_SLOTS; i++) {
        kiv_recv_table_item *e = &channel->cache_table[i];
        if (!e->in_use || (int32_t)e->seq < (int32_t)seq - 16) continue;
        *packet = e->packet;
        *length = e->length;
        e->in_use = 0;
        channel->cache_table_count--;
        return 0;
    }
    return KIV_RET_FAILED;
}

int32_t clean_cache_table(kiv_channel_ctx *channel) {
    for (uint32_t i = 0; i < KIV_CHANNEL_TABLE_LEN; i++) {
        if (channel->cache_table[i].in_use && channel->cache_table[i].packet != nullptr) {
            kiv_put_buffer(channel->cache_table[i].packet);
        }
    }
    memset(channel->cache_table, 0, sizeof(channel->cache_table));
    channel->cache_table_count = 0;
    return 0;
}

int32_t reset_lost_table(kiv_channel_ctx *channel, uint16_t seq) {
    if (channel->recv_table_count == 0) return 0;
    for (uint32_t i = 0; i < KIV_RECV_WINDOW_SLOTS; i++) {
        kiv_recv_table_item *e = &channel->recv_table[i];
        if (e->in_use && (uint16_t)(e->seq - seq) <= 16) {
            e->in_use = 0;
            channel->recv_table_count--;
        }
    }
    return 0;
}

int32_t is_lost_packet(kiv_channel_ctx *channel, uint16_t seq) {
    if (channel->recv_table_count == 0) return KIV_RET_FAILED;
    for (uint32_t i = 0; i < KIV_RECV_WINDOW_SLOTS; i++) {
        if (channel->recv_table[i].in_use && channel->recv_table[i].seq == seq) return 0;
    }
    return KIV_RET_FAILED;
}

static bool cached(kiv_channel_ctx *channel, uint16_t seq) {
    for (uint32_t i = 0; i < KIV_RECV_WINDOW_SLOTS; i++) {
        if (channel->cache_table[i].in_use && channel->cache_table[i].seq == seq) return true;
    }
    return false;
}

int32_t kiv_send_ack(kiv_channel_ctx *channel, uint16_t seq, uint8_t lost) {
    uint8_t *pkt = kiv_get_buffer(4096, 0);
    if (pkt == nullptr) {
        KIV_LOG_E(KIV_API_TAG, "%s kiv get buffer failed", __FUNCTION__);
        return KIV_RET_NO_MEMORY;
    }
    memset(pkt, 0, 4096);
    kiv_fill_data_header(channel, pkt, lost ? KIV_PKT_DATA_LOST : KIV_PKT_DATA_ACK, seq, 0);
    int32_t ret = kiv_send_packet_to_net_layer(pkt, KIV_PACKET_HEADER_LEN, 0);
    if (ret != 0) {
        KIV_LOG_E(KIV_API_TAG, "%s send packet to net layer failed:%d", __FUNCTION__, ret);
        kiv_put_buffer(pkt);
    }
    return ret;
}

// Lines that the current variant logs at error level and the legacy one at information level.
#define RLOG(legacy, fmt, ...)                                      \
    do {                                                            \
        if (legacy) {                                               \
            KIV_LOG_I_AS(kRecvFn, KIV_API_TAG, fmt, ##__VA_ARGS__); \
        } else {                                                    \
            KIV_LOG_E_AS(kRecvFn, KIV_API_TAG, fmt, ##__VA_ARGS__); \
        }                                                           \
    } while (0)

// A read that fails inside a message leaves the reader unable to tell where the writer's next
// message begins: the channel is reset rather than risk splicing two messages.
static int32_t fail_read(kiv_channel_ctx *channel, bool midMessage, int32_t code) {
    if (code != KIV_RET_CLOSED) {
        if (midMessage) kiv_trans_post_abort(channel);
    }
    return code;
}

namespace {

// The log lines of a read name the reliable read, whichever step writes them.
const char kRecvFn[] = "recv_reliable";

using kiv_reliable::Next;

// One read through the writer's windows of a message. A window is the run of numbers whose
// payload lands in the caller's buffer next; its slots are the channel's recv_table.
struct ReadState {
    kiv_channel_ctx *channel;
    kiv_channel_rec *rec;
    uint8_t *buffer;
    uint32_t n;
    uint32_t *received;
    bool legacy;
    uint32_t dbs;
    bool midMessage;  // an earlier read left this message unfinished
    int32_t ret;

    uint16_t expected;  // the lowest number still missing
    uint32_t placed;    // bytes of the buffer that belong to complete windows (or the message)
    bool sawData;       // a data packet of this message has gone into the buffer

    // The window.
    bool newWindow;  // the next pass opens a window at expected
    uint16_t start, end;
    uint32_t lastSlot;    // payload of the window's last slot when the message ends in it, else 0
    uint32_t windowBase;  // placed when the window opened
    uint32_t copied[KIV_RECV_WINDOW_SLOTS];
    uint16_t scan;         // the loss walk has reported the slots below this number
    bool useCache;         // packets cached ahead may fill the window
    bool progressAckSent;  // this window's progress ACK is out

    // Reports.
    bool reportDue;  // the pass ends with a loss report (or an ACK when nothing is missing)
    bool reqSeen;    // the report answers an ACK-REQ
    uint16_t reqNum;
    uint8_t reqCount;  // legacy: ACK-REQs since the last data packet
    uint8_t failCount;
    // The highest number of this message seen so far: the writer has sent nothing beyond it
    // unless its ACK-REQ says so.
    uint16_t highest;

    // The end of the message.
    bool lastReceived;
    bool finished;  // the finish ACK is out; waiting for the writer's ACK-FIN
    uint8_t finishCount;
};

}  // namespace

static void begin_read(ReadState *st, kiv_channel_ctx *channel, uint8_t *buffer, uint32_t n, uint32_t *received,
                       bool legacy) {
    memset(st, 0, sizeof(*st));
    st->channel = channel;
    st->rec = kiv_rec(channel);
    st->buffer = buffer;
    st->n = n;
    st->received = received;
    st->legacy = legacy;
    st->expected = channel->recv_seq_num;
    st->newWindow = true;
    st->useCache = true;
    st->highest = (uint16_t)(st->expected - 1);
    st->dbs = kiv_get_data_buf_size(channel, channel->peer_device_type);
    if (legacy) {
        KIV_LOG_I_AS(kRecvFn, KIV_API_TAG, "tgt_device %d, data_buf_size %d", (uint8_t)channel->peer_device_type,
                     st->dbs);
    } else {
        KIV_LOG_E_AS(kRecvFn, KIV_API_TAG, "%s tgt_device %d, data_buf_size %d", kRecvFn,
                     (uint8_t)channel->peer_device_type, st->dbs);
    }
    st->midMessage = st->rec->recv_mid_message != 0;
}

static Next finish_ok(ReadState *st, uint32_t length) {
    *st->received = length;
    st->channel->recv_seq_num = st->expected;
    st->rec->recv_mid_message = 0;
    st->ret = 0;
    return Next::Return;
}

static Next give_up_read(ReadState *st, bool midMessage, int32_t code) {
    st->ret = fail_read(st->channel, midMessage, code);
    return Next::Return;
}

// Bytes that an earlier read could not take go first.
static Next take_left_data(ReadState *st) {
    kiv_channel_ctx *channel = st->channel;
    if (channel->left_data == nullptr) return Next::Go;
    uint32_t held;
    memcpy(&held, channel->left_data, 4);
    if (st->n < held) {
        memcpy(st->buffer, channel->left_data + 4, st->n);
        memmove(channel->left_data + 4, channel->left_data + 4 + st->n, held - st->n);
        held -= st->n;
        memcpy(channel->left_data, &held, 4);
        st->placed = st->n;
    } else {
        memcpy(st->buffer, channel->left_data + 4, held);
        kiv_osal_free(channel->left_data);
        channel->left_data = nullptr;
        st->placed = held;
        // The tail of a finished message is that message's end: waiting on for the next
        // message would lose it to a time-out.
        if (st->rec->left_ends_message) {
            st->rec->left_ends_message = 0;
            *st->received = st->placed;
            st->ret = 0;
            return Next::Return;
        }
    }
    if (st->placed == st->n) {
        *st->received = st->placed;
        channel->recv_seq_num = st->expected;
        st->ret = 0;
        return Next::Return;
    }
    return Next::Go;
}

// Lays the next window's slots over the buffer, from the expected number on.
static void open_window(ReadState *st) {
    kiv_channel_ctx *channel = st->channel;
    st->start = st->expected;
    st->scan = st->start;
    uint32_t remaining = st->n - st->placed;
    uint32_t q = remaining / st->dbs;
    if (q < KIV_RECV_WINDOW_SLOTS) {
        st->lastSlot = remaining % st->dbs;
        st->end = (uint16_t)(st->lastSlot != 0 ? st->start + q : st->start + q - 1);
    } else {
        st->end = (uint16_t)(st->start + KIV_RECV_WINDOW_SLOTS - 1);
        st->lastSlot = 0;
    }
    memset(channel->recv_table, 0, sizeof(channel->recv_table));
    channel->recv_table_count = 0;
    memset(st->copied, 0, sizeof(st->copied));
    st->windowBase = st->placed;
    uint32_t off = st->placed;
    for (uint16_t s = st->start;; s++) {
        uint32_t len = (s == st->end && st->lastSlot != 0) ? st->lastSlot : st->dbs;
        kiv_add_to_recv_table(channel->recv_table, &channel->recv_table_count, s, st->buffer + off, len);
        off += len;
        if (s == st->end) break;
    }
    RLOG(st->legacy, "%s start_seq: %d, end_seq: %d!", kRecvFn, st->start, st->end);
    st->progressAckSent = false;
    st->newWindow = false;
}

// The next packet: one cached ahead for this window, else the next from the trans layer.
// Go with *pkt null is a silent spell that calls for a report.
static Next wait_for_packet(ReadState *st, uint8_t **pkt, uint32_t *plen, bool *fromCache) {
    kiv_channel_ctx *channel = st->channel;
    uint32_t wait = (st->expected == 0 && st->placed == 0 && !st->sawData) ? KIV_RECV_FIRST_WAIT_MS : KIV_RECV_WAIT_MS;
    *pkt = nullptr;
    *plen = 0;
    *fromCache = false;
    if (st->useCache) {
        if (get_packet_from_cache(channel, st->end, pkt, plen) == 0) {
            *fromCache = true;
            return Next::Go;
        }
        st->useCache = false;
    }
    kiv_layer_msg msg;
    uint32_t len = sizeof(msg);
    memset(&msg, 0, sizeof(msg));
    int32_t q = kiv_osal_msgq_recv(channel->recv_msgq, &msg, &len, wait);
    if (q == 0 && len == sizeof(msg)) {
        st->failCount = 0;
        if (msg.type == KIV_CHANNEL_MSG_DISCONNECTED) {
            clean_cache_table(channel);
            // The whole message is here and acknowledged: the writer reported it
            // delivered, so it is.
            if (st->finished) return finish_ok(st, st->placed);
            st->ret = KIV_RET_CLOSED;
            return Next::Return;
        }
        if (msg.type != KIV_CHANNEL_MSG_PACKET || msg.data == 0) {
            RLOG(st->legacy, "%s recv invalid packet", kRecvFn);
            if (msg.data != 0) kiv_put_buffer((uint8_t *)msg.data);
            return Next::Again;
        }
        *pkt = (uint8_t *)msg.data;
        *plen = msg.length;
        return Next::Go;
    }
    RLOG(st->legacy, "%s msgq recv failed, cnt = %d", kRecvFn, st->failCount);
    uint8_t before = st->failCount++;
    if (before > KIV_RECV_FAIL_LIMIT) {
        if (st->finished) return finish_ok(st, st->placed);
        clean_cache_table(channel);
        return give_up_read(st, st->midMessage || st->sawData, KIV_RET_TIMEOUT);
    }
    if (st->finished) {
        st->reportDue = false;
    } else if (st->placed == 0 && !st->sawData) {
        return Next::Again;
    } else {
        st->reportDue = true;
    }
    return Next::Go;
}

static void answer_ack_req(ReadState *st, uint16_t seq) {
    RLOG(st->legacy, "%s get request packet: seq_num:%d", kRecvFn, seq);
    if (st->finished || (int16_t)(uint16_t)(seq - st->start) < 0) {
        // The writer asks about a message this side has already taken whole: tell it
        // again, or it would give up on a message that arrived.
        kiv_send_ack(st->channel, st->expected, 0);
    } else if (st->legacy) {
        st->reqNum = seq;
        if (++st->reqCount > 1) {
            st->reqCount = 0;
            st->reportDue = true;
            st->reqSeen = true;
        }
    } else {
        st->reqSeen = true;
        st->reqNum = seq;
        st->reportDue = true;
    }
}

// A packet of the window goes into its slot; bytes past the caller's buffer are kept for
// the next read.
static Next take_in_order(ReadState *st, uint8_t *pkt, const kiv_packet_header &h, uint8_t *slot, uint32_t slotLen) {
    kiv_channel_ctx *channel = st->channel;
    uint16_t s = h.seq;
    uint32_t p = h.payload_len;
    bool last = (h.type & KIV_PKT_BIT_LAST) != 0;
    st->sawData = true;
    if ((int16_t)(uint16_t)(s - st->highest) > 0) st->highest = s;
    uint32_t idx = (uint16_t)(s - st->start);
    const uint8_t *payload = pkt + KIV_PACKET_HEADER_LEN;
    if (slotLen < p) {
        memcpy(slot, payload, slotLen);
        st->copied[idx] = slotLen;
        uint32_t rest = p - slotLen;
        uint8_t *block = (uint8_t *)kiv_osal_malloc(rest + 4);
        if (block == nullptr) {
            KIV_LOG_E_AS(kRecvFn, KIV_API_TAG, "%s alloc memory for left  data failed", kRecvFn);
            kiv_put_buffer(pkt);
            return give_up_read(st, true, KIV_RET_NO_MEMORY);
        }
        memcpy(block, &rest, 4);
        memcpy(block + 4, payload + slotLen, rest);
        if (channel->left_data != nullptr) kiv_osal_free(channel->left_data);
        channel->left_data = block;
        st->rec->left_ends_message = last ? 1 : 0;
    } else {
        memcpy(slot, payload, p);
        st->copied[idx] = p;
    }
    if (st->legacy) st->reqCount = 0;
    if (last) {
        st->lastReceived = true;
        st->end = s;
        reset_lost_table(channel, s);
        RLOG(st->legacy, "%s recv packet finish", kRecvFn);
        if (st->legacy) st->reportDue = true;
    } else if (s == st->end) {
        RLOG(st->legacy, "%s cur_seq_num == end seq: %d %d", kRecvFn, s, st->end);
        if (st->legacy) st->reportDue = true;
    }
    kiv_put_buffer(pkt);
    return Next::Go;
}

// A packet beyond the window waits in the cache for its window. *gapTarget becomes the number
// up to which the slots still empty count as lost.
static Next cache_ahead(ReadState *st, uint8_t *pkt, uint32_t plen, uint16_t s, uint16_t *gapTarget) {
    kiv_channel_ctx *channel = st->channel;
    uint16_t ahead = (uint16_t)(s - st->end);
    if (ahead <= KIV_RECV_CACHE_AHEAD && s != st->end) {
        RLOG(st->legacy, "%s seq_num: %d is out of range, start seq: %d, end_seq: %d", kRecvFn, s, st->start, st->end);
        if ((int16_t)(uint16_t)(s - st->highest) > 0) st->highest = s;
        // A copy held already, or no room left: the packet goes back.
        if (cached(channel, s) ||
            kiv_add_to_recv_table(channel->cache_table, &channel->cache_table_count, s, pkt, plen) != 0) {
            kiv_put_buffer(pkt);
        }
        if (!st->legacy) *gapTarget = (uint16_t)(st->end + 1);
        if (st->finished) return finish_ok(st, st->placed);
    } else {
        KIV_LOG_E_AS(kRecvFn, KIV_API_TAG, "%s get invalid seq_num: %d, start seq: %d, end_seq: %d", kRecvFn, s,
                     st->start, st->end);
        kiv_put_buffer(pkt);
    }
    return Next::Go;
}

// Slots passed over on the way to target are reported lost at once.
static void report_gap(ReadState *st, uint16_t target) {
    if ((uint16_t)(target - st->start) <= 17 && (uint16_t)(target - st->scan) <= 17) {
        for (uint16_t x = st->scan; x != target; x++) {
            if (is_lost_packet(st->channel, x) == 0) kiv_send_ack(st->channel, x, 1);
        }
        st->scan = target;
    }
}

static Next take_data(ReadState *st, uint8_t *pkt, uint32_t plen, const kiv_packet_header &h, bool fromCache) {
    kiv_channel_ctx *channel = st->channel;
    uint16_t s = h.seq;
    uint32_t p = h.payload_len;
    bool last = (h.type & KIV_PKT_BIT_LAST) != 0;
    if (st->legacy && p + KIV_PACKET_HEADER_LEN != plen) {
        KIV_LOG_E_AS(kRecvFn, KIV_API_TAG, "%s there maybe some error in transfer buffer", kRecvFn);
    }
    // Only what was delivered may be copied, and only a full packet may sit before
    // the end of a message, or the slots would no longer line up.
    if (plen < KIV_PACKET_HEADER_LEN || p != plen - KIV_PACKET_HEADER_LEN || p == 0 || p > st->dbs ||
        (!last && p != st->dbs)) {
        KIV_LOG_E_AS(kRecvFn, KIV_API_TAG, "%s get invalid packet, type: %x, seq_num: %d", kRecvFn, h.type, s);
        kiv_put_buffer(pkt);
        return Next::Go;
    }
    uint16_t gapTarget = s;
    uint8_t *slot = nullptr;
    uint32_t slotLen = 0;
    Next next = Next::Go;
    if (kiv_search_recv_table(channel->recv_table, &channel->recv_table_count, s, &slot, &slotLen) == 0) {
        next = take_in_order(st, pkt, h, slot, slotLen);
    } else if (!fromCache) {
        next = cache_ahead(st, pkt, plen, s, &gapTarget);
    } else {
        kiv_put_buffer(pkt);
    }
    if (next != Next::Go) return next;
    if (!st->legacy && !st->finished) report_gap(st, gapTarget);
    return Next::Go;
}

static Next take_packet(ReadState *st, uint8_t *pkt, uint32_t plen, bool fromCache) {
    kiv_packet_header h;
    kiv_packet_header_read(pkt, &h);
    if (h.type & KIV_PKT_BIT_ACK_REQ) {
        answer_ack_req(st, h.seq);
        kiv_put_buffer(pkt);
    } else if (h.type & KIV_PKT_BIT_ACK) {
        if (st->finished) {
            kiv_put_buffer(pkt);
            return finish_ok(st, st->placed);
        }
        KIV_LOG_E_AS(kRecvFn, KIV_API_TAG, "%s get invalid finish ack", kRecvFn);
        kiv_put_buffer(pkt);
    } else if (h.type & KIV_PKT_BIT_DATA) {
        return take_data(st, pkt, plen, h, fromCache);
    } else {
        KIV_LOG_E_AS(kRecvFn, KIV_API_TAG, "%s get invalid packet, type: %x, seq_num: %d", kRecvFn, h.type, h.seq);
        kiv_put_buffer(pkt);
    }
    return Next::Go;
}

// The lowest empty slot is the number expected next; a window with none left is complete.
static void advance_expected(ReadState *st) {
    kiv_channel_ctx *channel = st->channel;
    uint16_t seq;
    uint8_t *ptr;
    uint32_t len;
    if (kiv_query_recv_table(channel->recv_table, channel->recv_table_count, &seq, &ptr, &len) == 0) {
        st->expected = seq;
        return;
    }
    st->expected = (uint16_t)(st->end + 1);
    RLOG(st->legacy, "%s all %d packets have been received!", kRecvFn, st->end);
    uint32_t sum = 0;
    for (uint32_t i = 0; i <= (uint16_t)(st->end - st->start) && i < KIV_RECV_WINDOW_SLOTS; i++) sum += st->copied[i];
    st->placed = st->windowBase + sum;
    st->newWindow = true;
    st->useCache = true;
    st->reportDue = true;
}

// Once a window, past its middle, the writer hears how far this side got.
static void send_progress_ack(ReadState *st) {
    if ((st->expected % 17) > 7 && !st->progressAckSent) {
        kiv_send_ack(st->channel, st->expected, 0);
        st->progressAckSent = true;
    }
}

// With the last packet in and every slot filled, the finish ACK goes out on each pass until
// the writer's ACK-FIN comes or the passes run out.
static Next send_finish_ack(ReadState *st) {
    if (!st->lastReceived || st->channel->recv_table_count != 0) return Next::Go;
    st->finishCount++;
    st->newWindow = false;
    st->useCache = false;
    st->reportDue = false;
    if (st->finishCount >= KIV_RECV_FINISH_PASSES) {
        KIV_LOG_E_AS(kRecvFn, KIV_API_TAG, "%s timeout! recv quit!", kRecvFn);
        return finish_ok(st, st->placed);
    }
    if (st->legacy) {
        KIV_LOG_I_AS(kRecvFn, KIV_API_TAG, "send finish packet , seq_num: %d", st->expected);
    } else {
        KIV_LOG_E_AS(kRecvFn, KIV_API_TAG, "%s send finish packet, seq_num: %d", kRecvFn, st->expected);
    }
    kiv_send_ack(st->channel, st->expected, 0);
    st->finished = true;
    return Next::Go;
}

// Answers an ACK-REQ or a silent spell: the window's empty slots are reported lost, or, with
// none left, the next expected number is acknowledged and a new window opens.
static void report_losses(ReadState *st) {
    kiv_channel_ctx *channel = st->channel;
    if (!st->reportDue) return;
    if (channel->recv_table_count > 0) {
        RLOG(st->legacy, "%s send lost packet!", kRecvFn);
        // Only numbers the writer has sent can be lost. A writer that asks while nothing
        // it sent is missing hears how far this side got, or it would give up on a
        // healthy channel; a silent spell with nothing missing draws no answer, which
        // would only put off the writer's own ask for the tail.
        uint16_t sentUpTo = st->reqSeen ? st->reqNum : st->highest;
        bool reported = false;
        for (uint32_t i = 0; i < KIV_RECV_WINDOW_SLOTS; i++) {
            kiv_recv_table_item *e = &channel->recv_table[i];
            if (!e->in_use) continue;
            if ((int16_t)(uint16_t)(e->seq - sentUpTo) > 0) break;
            kiv_send_ack(channel, e->seq, 1);
            reported = true;
        }
        if (!reported && st->reqSeen) kiv_send_ack(channel, st->expected, 0);
    } else {
        KIV_LOG_I_AS(kRecvFn, KIV_API_TAG, "%s send ack | data packet , seq_num: %d", kRecvFn, st->expected);
        kiv_send_ack(channel, st->expected, 0);
        st->useCache = true;
        st->newWindow = true;
    }
    st->reportDue = false;
    st->reqSeen = false;
    st->reqNum = 0;
}

// A buffer filled before the message ends: the rest is for the next read.
static Next hand_over_full_buffer(ReadState *st) {
    if (st->lastReceived || st->placed < st->n) return Next::Go;
    *st->received = st->placed;
    st->channel->recv_seq_num = st->expected;
    st->rec->recv_mid_message = 1;
    st->ret = 0;
    return Next::Return;
}

static Next read_pass(ReadState *st) {
    if (st->newWindow) open_window(st);
    uint8_t *pkt = nullptr;
    uint32_t plen = 0;
    bool fromCache = false;
    Next next = wait_for_packet(st, &pkt, &plen, &fromCache);
    if (next != Next::Go) return next;
    if (pkt != nullptr) {
        next = take_packet(st, pkt, plen, fromCache);
        if (next != Next::Go) return next;
    }
    if (!st->finished) advance_expected(st);
    send_progress_ack(st);
    next = send_finish_ack(st);
    if (next != Next::Go) return next;
    report_losses(st);
    return hand_over_full_buffer(st);
}

static int32_t recv_reliable(kiv_channel_ctx *channel, uint8_t *buffer, uint32_t n, uint32_t *received, bool legacy) {
    ReadState st;
    begin_read(&st, channel, buffer, n, received, legacy);
    if (take_left_data(&st) == Next::Return) return st.ret;
    while (read_pass(&st) != Next::Return) {
    }
    return st.ret;
}

int32_t kiv_recv_data_reliable(kiv_channel_ctx *channel, uint8_t *buffer, uint32_t length, uint32_t *received) {
    return recv_reliable(channel, buffer, length, received, false);
}

int32_t kiv_recv_data_reliable_legacy(kiv_channel_ctx *channel, uint8_t *buffer, uint32_t length, uint32_t *received) {
    return recv_reliable(channel, buffer, length, received, true);
}
