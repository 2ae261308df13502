#include <cstring>

#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_reliable_step.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/internal/kiv_trans.h"
#include "kiv/internal/kiv_transfer.h"

#define ALOG_E(fmt, ...) KIV_LOG_E(KIV_API_TAG, fmt, ##__VA_ARGS__)
#define ALOG_I(fmt, ...) KIV_LOG_I(KIV_API_TAG, fmt, ##__VA_ARGS__)
// The steps of a write log under the write's name.
#define WLOG_E(fmt, ...) KIV_LOG_E_AS(kSendFn, KIV_API_TAG, fmt, ##__VA_ARGS__)
#define WLOG_I(fmt, ...) KIV_LOG_I_AS(kSendFn, KIV_API_TAG, fmt, ##__VA_ARGS__)

static const uint32_t round_seq_num = 65536;

static int32_t send_control_packet(kiv_channel_ctx *channel, uint16_t type, uint16_t seq, const char *fn) {
    uint8_t *pkt = kiv_get_buffer(KIV_PACKET_HEADER_LEN, 0);
    if (pkt == nullptr) {
        ALOG_E("%s alloc buffer failed", fn);
        return KIV_RET_NO_MEMORY;
    }
    memset(pkt, 0, KIV_PACKET_HEADER_LEN);
    kiv_fill_data_header(channel, pkt, type, seq, 0);
    int32_t ret = kiv_send_packet_to_net_layer(pkt, KIV_PACKET_HEADER_LEN, 0);
    if (ret != 0) {
        ALOG_E("%s send ack_req packet failed:%d", fn, ret);
        kiv_put_buffer(pkt);
    }
    return ret;
}

int32_t send_data_packet(kiv_channel_ctx *channel, const uint8_t *payload, int32_t length, uint16_t seq, uint8_t last) {
    uint16_t bufSize =
        kiv_load(&channel->version) == KIV_VERSION_LEGACY ? KIV_PACKET_LEGACY_MAX_LEN : KIV_PACKET_MAX_LEN;
    uint8_t *pkt = kiv_get_buffer(bufSize, 0);
    if (pkt == nullptr) {
        ALOG_E("%s alloc buffer failed", __FUNCTION__);
        return KIV_RET_NO_MEMORY;
    }
    memset(pkt, 0, bufSize);
    kiv_fill_data_header(channel, pkt, last ? KIV_PKT_DATA_LAST : KIV_PKT_DATA, seq, (uint32_t)length);
    memcpy(pkt + KIV_PACKET_HEADER_LEN, payload, (size_t)length);
    int32_t ret = kiv_send_packet_to_net_layer(pkt, (uint16_t)(length + KIV_PACKET_HEADER_LEN), 0);
    if (ret != 0) {
        ALOG_E("%s send data packet failed:%d", __FUNCTION__, ret);
        kiv_put_buffer(pkt);
        return ret;
    }
    kiv_stack_current()->counters.packet_data_gen_count++;
    kiv_osal_msleep(10);
    return 0;
}

int32_t send_ack_req_packet(kiv_channel_ctx *channel, uint16_t seq) {
    return send_control_packet(channel, KIV_PKT_DATA_ACK_REQ, seq, __FUNCTION__);
}

int32_t send_ack_fin_packet(kiv_channel_ctx *channel, uint16_t seq) {
    return send_control_packet(channel, KIV_PKT_DATA_ACK_FIN, seq, __FUNCTION__);
}

// A write that ends before the peer has the whole message: its numbers are never used again,
// and once part of it may have reached the reader the channel is reset, because the reader
// has no way to tell where the next message would begin.
static int32_t give_up(kiv_channel_ctx *channel, uint16_t base, uint16_t count, int32_t code) {
    if (count == 0) return code;
    channel->send_seq_num = (uint16_t)(base + count);
    if (code != KIV_RET_CLOSED) kiv_trans_post_abort(channel);
    return code;
}

namespace {

// The log lines of a write name the reliable write, whichever step writes them.
const char kSendFn[] = "send_reliable";

using kiv_reliable::Next;

// One write of a message: numbers from base on, at most a window of them unacknowledged.
struct WriteState {
    kiv_channel_ctx *channel;
    const uint8_t *data;
    uint32_t length;
    uint32_t *sent;
    bool legacy;
    uint32_t dbs;
    int32_t ret;

    uint16_t base;      // the message's first number
    uint16_t acked;     // the reader holds every number up to this one
    uint16_t count;     // packets sent so far, modulo 65,536
    uint16_t loops;     // times count went round
    bool acknowledged;  // an ACK of this message has moved acked
    bool lastSent;
    bool windowFull;
    bool longWait;  // the pass after a send waits for answers
    bool timedOut;  // this pass's wait for an answer ran out
    uint8_t jmpCount;
    uint8_t waitCount;  // ACK-REQs sent without an answer since
    // The last answer's header; the failure lines name its addresses.
    kiv_packet_header h;
};

}  // namespace

static void begin_write(WriteState *st, kiv_channel_ctx *channel, const uint8_t *data, uint32_t length, uint32_t *sent,
                        bool legacy) {
    memset(st, 0, sizeof(*st));
    st->channel = channel;
    st->data = data;
    st->length = length;
    st->sent = sent;
    st->legacy = legacy;
    st->base = channel->send_seq_num;
    st->acked = (uint16_t)(st->base - 1);
    uint32_t machine = kiv_get_machine_type();
    st->dbs = kiv_get_data_buf_size(channel, machine);
    if (legacy) {
        KIV_LOG_I_AS(kSendFn, "", "machine type %d, data_buf_size %d base_seq_num %d", (uint8_t)machine, st->dbs,
                     st->base);
    } else {
        KIV_LOG_E_AS(kSendFn, "", "machine type %d, data_buf_size %d base_seq_num %d", (uint8_t)machine, st->dbs,
                     st->base);
    }
}

static Next stop_writing(WriteState *st, int32_t code) {
    st->ret = give_up(st->channel, st->base, st->count, code);
    return Next::Return;
}

static uint32_t answer_wait_ms(WriteState *st) {
    if (st->longWait) {
        st->longWait = false;
        return st->legacy ? 2000 : 500;
    }
    if (st->lastSent) return st->legacy ? 2000 : 500;
    if (st->windowFull) return st->legacy ? 5000 : 500;
    return 0;
}

// A LOST from the reader: the packet it names goes again, if this write has sent it.
static Next resend_lost(WriteState *st, uint16_t s, const void *msgData) {
    uint16_t rel = (uint16_t)(s - st->base);
    WLOG_E("%s recv lost packet  seq:%d cur_ack_seq:%d cur_send_seq: %d", kSendFn, rel, st->acked, st->count);
    uint64_t index;
    if (st->count <= rel) {
        if (st->loops == 0) {
            // Not sent yet, so not lost: nothing to resend outside the window, and
            // no sign of a live reader either.
            WLOG_E("%s recv error packet lost ack, seq:%d cur_ack_seq:%d cur_send_seq: %d", kSendFn, rel, st->acked,
                   st->count);
            return Next::Again;
        }
        WLOG_E("%s send_loop_count %d should not happen", kSendFn, st->loops);
        index = (uint64_t)(st->loops - 1) * round_seq_num + rel;
    } else {
        index = (uint64_t)st->loops * round_seq_num + rel;
    }
    st->waitCount = 0;
    int64_t remaining = (int64_t)st->length - (int64_t)(index * st->dbs);
    if (remaining < 1) {
        WLOG_E("%s recv error packet lost ack,%d, %d, %p, %d, %p", kSendFn, rel, st->loops, (const void *)st->data,
               st->length, msgData);
        return Next::Again;
    }
    uint32_t payload = remaining < (int64_t)st->dbs ? (uint32_t)remaining : st->dbs;
    uint8_t last = remaining <= (int64_t)st->dbs ? 1 : 0;
    WLOG_I("%s recv packet lost ack,%d, %d, %p, %d, %p", kSendFn, rel, st->loops, (const void *)st->data, st->length,
           msgData);
    int32_t ret = send_data_packet(st->channel, st->data + index * st->dbs, (int32_t)payload, s, last);
    if (ret != 0) {
        WLOG_E("%s re-send pkt failed:%d,%d,%d,%d,%d", kSendFn, rel, st->channel->local_channel_id,
               (uint8_t)st->channel->peer_device_type, st->channel->peer_device_index, st->channel->peer_channel_id);
        return stop_writing(st, ret);
    }
    if (rel == 0) {
        if (st->loops > 0) {
            st->acked = 0xFFFF;
            WLOG_E("%s can't in this way", kSendFn);
        } else {
            WLOG_I("%s lost the first packet should not happen, noew acked_seq_num = %d seq_num = %d", kSendFn,
                   st->acked, 0);
        }
    }
    return Next::Again;
}

// An ACK from the reader moves acked on.
static Next take_ack(WriteState *st, uint16_t s) {
    uint16_t rel = (uint16_t)(s - st->base);
    const kiv_packet_header &h = st->h;
    st->waitCount = 0;
    WLOG_E("%s seq_num:%d, recv ack:%d  has acked:%d %d %d %d %d", kSendFn, rel, s, st->acked, h.src_device_type,
           h.src_device_index, h.src_channel, h.dst_channel);
    if (st->loops != 0) return Next::Go;
    if (s == st->base) {
        if (st->windowFull) {
            WLOG_I("%s recv nothing, wait for lost packet", kSendFn);
            return Next::Again;
        }
    } else if ((uint16_t)(s - st->acked - 1) <= 24) {
        if (st->count + 1 < rel) {
            WLOG_I("%s recv acked %d maybe the prev trans, drop", kSendFn, rel);
        } else {
            st->acked = (uint16_t)(s - 1);
            st->acknowledged = true;
        }
    } else {
        WLOG_I("%s error happen", kSendFn);
    }
    return Next::Go;
}

// Takes the reader's next answer, waiting for it while the window is full or the message is
// all out; with room in the window it only looks.
static Next wait_for_answer(WriteState *st) {
    kiv_channel_ctx *channel = st->channel;
    st->timedOut = false;
    uint32_t wait = answer_wait_ms(st);
    kiv_layer_msg msg;
    uint32_t len = sizeof(msg);
    memset(&msg, 0, sizeof(msg));
    int32_t q = kiv_osal_msgq_recv(channel->send_msgq, &msg, &len, wait);
    if (q != 0 || len != sizeof(msg)) {
        if (wait != 0 && !st->legacy) {
            st->timedOut = true;
            KIV_LOG_E_AS(kSendFn, "", "%s wait msg timeout:%d", kSendFn, q);
        }
        return Next::Go;
    }
    WLOG_I("%s recv msg:%d", kSendFn, msg.type);
    if (msg.type == KIV_CHANNEL_MSG_DISCONNECTED) {
        kiv_clear_msgq(channel->send_msgq);
        WLOG_I("%s recv disconnect msg", kSendFn);
        return stop_writing(st, KIV_RET_CLOSED);
    }
    if (msg.type != KIV_CHANNEL_MSG_PACKET || msg.data == 0) {
        WLOG_E("%s recv wrong msg:%d", kSendFn, msg.type);
        kiv_clear_msgq(channel->send_msgq);
        return stop_writing(st, KIV_RET_FAILED);
    }
    kiv_packet_header &h = st->h;
    kiv_packet_header_read((const uint8_t *)msg.data, &h);
    kiv_put_buffer((uint8_t *)msg.data);
    if ((h.type & (KIV_PKT_BIT_DATA | KIV_PKT_BIT_ACK)) != (KIV_PKT_BIT_DATA | KIV_PKT_BIT_ACK)) {
        WLOG_E("%s should not recv pkt:%d %d %d %d %d %d 0x%x", kSendFn, h.src_device_type, h.src_device_index,
               h.src_channel, h.dst_device_type, h.dst_device_index, h.dst_channel, h.type);
        return Next::Again;
    }
    uint16_t s = h.seq;
    WLOG_E("%s recv msg %d %d %d %d %d %d 0x%x  recvd_seq_num %d, base_seq_num %d acked_seq_num %d", kSendFn,
           h.src_device_type, h.src_device_index, h.src_channel, h.dst_device_type, h.dst_device_index, h.dst_channel,
           h.type, s, st->base, st->acked);
    if ((uint16_t)(s - st->acked) > 25) {
        WLOG_E("%s recvd error1 seq num:%d based_seq_num:%d cur_send_seq_num:%d", kSendFn, s, st->base, st->count);
        return Next::Again;
    }
    if ((uint16_t)(st->base + st->count - s + 1) > 25) {
        WLOG_E("%s recvd error3 seq num:%d based_seq_num:%d cur_send_seq_num:%d", kSendFn, s, st->base, st->count);
        return Next::Again;
    }
    if (h.type & KIV_PKT_BIT_ACK_REQ) return resend_lost(st, s, (const void *)msg.data);
    return take_ack(st, s);
}

// With the whole message out, an acknowledgement at or past its end completes the write;
// otherwise the window is full when a window's worth waits for acknowledgement.
static Next complete_or_check_window(WriteState *st) {
    if (st->lastSent) {
        int16_t beyond = (int16_t)(uint16_t)(st->acked + 1 - (uint16_t)(st->base + st->count));
        if (st->acknowledged && beyond >= 0) {
            int32_t ret = send_ack_fin_packet(st->channel, (uint16_t)(st->acked - 1));
            st->channel->send_seq_num = (uint16_t)(st->base + st->count);
            *st->sent = st->length;
            if (ret != 0) {
                // The reader has the whole message; a lost ACK-FIN only costs it a few
                // more finishing passes.
                WLOG_E("%s, send ack fin failed:%d", kSendFn, st->legacy ? ret : (int32_t)(uint16_t)(st->acked - 1));
            } else {
                WLOG_I("%s send data finisned", kSendFn);
            }
            st->ret = 0;
            return Next::Return;
        }
        WLOG_I("%s send last pkt now send %d acked %d", kSendFn, st->count, st->acked);
        st->windowFull = true;
    } else {
        WLOG_I("%s now send %d acked %d", kSendFn, st->count, st->acked);
        st->windowFull = (uint16_t)(st->base + st->count - st->acked) >= KIV_RELIABLE_SEND_WINDOW;
    }
    return Next::Go;
}

// A full window with no answer in time: the reader is asked how far it got, a few times
// before the write gives up.
static Next ask_for_progress(WriteState *st) {
    const kiv_packet_header &h = st->h;
    if (st->lastSent) {
        WLOG_I("%s in wait last ack: cur send:%d has acked:%d %d, jmp_count:%d", kSendFn, st->count, st->acked,
               st->loops, st->jmpCount);
        int32_t d = (int32_t)st->base + (int32_t)st->count - (int32_t)st->acked;
        if (d >= 0 && d < (int32_t)KIV_RELIABLE_SEND_WINDOW) {
            st->jmpCount++;
            if (st->jmpCount < 2) return Next::Again;
        }
    }
    if (!st->legacy && !st->timedOut) {
        WLOG_I("%s have recvd ack, jmp to next loop %d %d", kSendFn, st->jmpCount, st->waitCount);
        return Next::Again;
    }
    if (st->legacy) {
        WLOG_E("%s in wait ack: cur send:%d has acked:%d %d", kSendFn, st->count, st->acked, st->loops);
    } else {
        WLOG_E("%s in wait ack: cur send:%d has acked:%d %d %d", kSendFn, st->count, st->acked, st->loops,
               st->timedOut);
    }
    st->waitCount++;
    if (st->waitCount > 2) {
        if (st->legacy) {
            WLOG_I("%s wait seq ack too many times, return user", kSendFn);
        } else {
            WLOG_E("%s wait seq ack too many times, return user", kSendFn);
        }
        return stop_writing(st, KIV_RET_TIMEOUT);
    }
    uint16_t reqSeq = (uint16_t)(st->base + st->count - ((st->legacy && !st->lastSent) ? 3 : 1));
    WLOG_I("%s send ack req pkt:%d ", kSendFn, reqSeq);
    int32_t ret = send_ack_req_packet(st->channel, reqSeq);
    if (ret != 0) {
        WLOG_E("%s send ack req failed:%d %d %d %d %d", kSendFn, reqSeq, h.src_device_type, h.src_device_index,
               h.src_channel, h.dst_channel);
        kiv_clear_msgq(st->channel->send_msgq);
        return stop_writing(st, ret);
    }
    return Next::Go;
}

// The next packet of the message goes out, paced by the peer's flow reports.
static Next send_next_packet(WriteState *st) {
    const kiv_packet_header &h = st->h;
    uint64_t offset = ((uint64_t)st->loops * round_seq_num + st->count) * st->dbs;
    int64_t remaining = (int64_t)st->length - (int64_t)offset;
    if (remaining < 1) {
        WLOG_E("%s calulate buffer len failed", kSendFn);
        return stop_writing(st, KIV_RET_STATE_ERR);
    }
    uint32_t payload = remaining < (int64_t)st->dbs ? (uint32_t)remaining : st->dbs;
    uint8_t last = remaining <= (int64_t)st->dbs ? 1 : 0;
    WLOG_I("%s, send data packet:%p, %p, %d, %d, %d %d", kSendFn, (const void *)(st->data + offset),
           (const void *)st->data, st->count, st->loops, payload, 65536);
    kiv_write_flow_ctrl_process(st->channel);
    int32_t ret =
        send_data_packet(st->channel, st->data + offset, (int32_t)payload, (uint16_t)(st->base + st->count), last);
    if (ret != 0) {
        WLOG_E("%s send data packet failed:%d %d %d %d %d %d", kSendFn, ret, st->count, h.src_device_type,
               h.src_device_index, h.src_channel, h.dst_channel);
        kiv_clear_msgq(st->channel->send_msgq);
        return stop_writing(st, ret);
    }
    if (last) st->lastSent = true;
    st->count++;
    st->waitCount = 0;
    if (st->count == 0) st->loops++;
    if (st->lastSent) {
        st->longWait = true;
    } else if (!st->legacy && (uint16_t)(st->base + st->count - st->acked) >= KIV_RELIABLE_SEND_WINDOW) {
        WLOG_E("%s, should wait ack first:%d %d %d", kSendFn, st->count, st->base, st->acked);
        st->longWait = true;
    } else {
        st->longWait = false;
    }
    return Next::Go;
}

static Next write_pass(WriteState *st) {
    Next next = wait_for_answer(st);
    if (next != Next::Go) return next;
    next = complete_or_check_window(st);
    if (next != Next::Go) return next;
    next = st->windowFull ? ask_for_progress(st) : send_next_packet(st);
    if (next != Next::Go) return next;
    WLOG_I("%s send packet %d %d", kSendFn, st->count, st->loops);
    return Next::Go;
}

static int32_t send_reliable(kiv_channel_ctx *channel, const uint8_t *data, uint32_t length, uint32_t *sent,
                             bool legacy) {
    WriteState st;
    begin_write(&st, channel, data, length, sent, legacy);
    while (write_pass(&st) != Next::Return) {
    }
    return st.ret;
}

int32_t kiv_send_data_reliable(kiv_channel_ctx *channel, const uint8_t *data, uint32_t length, uint32_t *sent) {
    return send_reliable(channel, data, length, sent, false);
}

int32_t kiv_send_data_reliable_legacy(kiv_channel_ctx *channel, const uint8_t *data, uint32_t length, uint32_t *sent) {
    return send_reliable(channel, data, length, sent, true);
}
