/*
 * Tells peers how far behind this side is with its reading, and slows local writers by what the
 * peers report back. On the way out, it walks the channel list and sends queue depths or the
 * congestion record to connected channels in small packets. On the way in, kiv_trans_report_in
 * stores the peer's values on the channel, and kiv_write_flow_ctrl_process later turns them into
 * sleeps and a busy result. The thread sends no reports itself; it posts a periodic tick to the
 * trans layer queue.
 */
#include <cstring>

#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_trans.h"

#define TLOG_E(fmt, ...) KIV_LOG_E(KIV_TRANS_TAG, fmt, ##__VA_ARGS__)
#define TLOG_I(fmt, ...) KIV_LOG_I(KIV_TRANS_TAG, fmt, ##__VA_ARGS__)

#define KIV_FLOW_TICK_MS 100u
// The wait between ticks is cut into steps so that a stop is noticed early: 100 ms becomes two
// sleeps of 50 ms, with the state checked before each.
#define KIV_FLOW_SLEEP_STEP_MS 50u

static kiv_trans_layer_state *trans(void) { return &kiv_stack_current()->trans; }

// Returns a pool buffer with the header filled in, or null when none is to be had; the caller owns
// it. The length counts the header too, so it must not be below KIV_PACKET_HEADER_LEN or the
// payload length would wrap.
static uint8_t *report_packet(uint32_t length, uint8_t dstType, uint8_t dstIndex, uint16_t dstChannel,
                              uint16_t srcChannel, uint16_t type) {
    uint8_t *pkt = kiv_get_buffer((uint16_t)length, 0);
    if (pkt == nullptr) return nullptr;
    // Zeroed first, so header fields that are not set below go out as 0 and not as leftovers from
    // the buffer's last use.
    memset(pkt, 0, length);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_VERSION, KIV_VERSION_CURRENT);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_SRC_PAD, KIV_PKT_PAD);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_DST_PAD, KIV_PKT_PAD);
    pkt[KIV_PKT_OFF_DST_TYPE] = dstType;
    pkt[KIV_PKT_OFF_DST_INDEX] = dstIndex;
    kiv_pkt_put16(pkt, KIV_PKT_OFF_SRC_CHANNEL, srcChannel);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_DST_CHANNEL, dstChannel);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_TYPE, type);
    kiv_pkt_put32(pkt, KIV_PKT_OFF_PAYLOAD_LEN, length - KIV_PACKET_HEADER_LEN);
    return pkt;
}

// The count sits at offset 24 and takes 4 bytes, hence the total of 28, which is also the least
// that kiv_trans_report_in accepts.
int32_t send_flow_ctrl_msg(uint8_t dstType, uint8_t dstIndex, uint16_t dstChannel, uint16_t srcChannel,
                           uint16_t type, uint32_t count) {
    uint8_t *pkt = report_packet(28, dstType, dstIndex, dstChannel, srcChannel, type);
    if (pkt == nullptr) return KIV_RET_NO_MEMORY;
    kiv_pkt_put32(pkt, 24, count);
    int32_t ret = kiv_send_packet_to_net_layer(pkt, 28, 0);
    if (ret != 0) {
        TLOG_E("%s send flow ctrl packet to netlayer failed:%d %d %d %d", __FUNCTION__, dstType, dstIndex, dstChannel,
               srcChannel);
        // After a failed send the buffer still belongs here and must go back to the pool; after a
        // successful one it is not touched again.
        kiv_put_buffer(pkt);
    }
    return ret;
}

int32_t send_congestion_ctrl_msg(uint8_t dstType, uint8_t dstIndex, uint16_t dstChannel, uint16_t srcChannel,
                                 uint16_t type, const kiv_congestion_info *info) {
    uint8_t *pkt = report_packet(31, dstType, dstIndex, dstChannel, srcChannel, type);
    if (pkt == nullptr) return KIV_RET_NO_MEMORY;
    // The struct travels as raw bytes, so its size and layout are part of the packet format: 31
    // bytes in total leave 7 from offset 24 on.
    memcpy(pkt + 24, info, sizeof(*info));
    int32_t ret = kiv_send_packet_to_net_layer(pkt, 31, 0);
    if (ret != 0) {
        TLOG_E("[FLOW_CTRL] %s send congestion ctrl packet to netlayer failed:%d %d %d %d", __FUNCTION__, dstType,
               dstIndex, dstChannel, srcChannel);
        kiv_put_buffer(pkt);
    }
    return ret;
}

int32_t flowctrl_channel_process(void) {
    uint8_t reliableSeen = 0;
    for (kiv_channel_ctx *c = trans()->channel_list; c != nullptr; c = c->next) {
        if (kiv_load(&c->state) != KIV_CHL_STATE_CONNECTED) continue;
        uint32_t count = 0;
        kiv_osal_msgq_get_count(c->recv_msgq, &count);
        // Noted before the range check, so a reliable channel counts even when its queue depth is
        // rejected below.
        if (c->trans_type == KIV_TRANS_RELIABLE) reliableSeen = 1;
        kiv_channel_rec *rec = kiv_rec(c);
        if (count > KIV_FLOW_REPORT_MAX) {
            TLOG_E("[FLOW_CTRL] flow ctrl count is out of range:%d", count);
            continue;
        }
        // Once the queue has drained below the threshold the peer hears it once, or it would
        // keep pacing by a count that is long gone.
        bool report = count >= KIV_FLOW_REPORT_MIN || rec->last_flow_report >= KIV_FLOW_REPORT_MIN;
        if (!report) continue;
        TLOG_I("[FLOW_CTRL] send flow ctrl info to channel:%d count:%d", c->local_channel_id, count);
        int32_t ret = send_flow_ctrl_msg((uint8_t)c->peer_device_type, c->peer_device_index, c->peer_channel_id,
                                         c->local_channel_id, KIV_PKT_FLOW_CONTROL, count);
        if (ret != 0) {
            TLOG_E("[FLOW_CTRL] send flow ctrl msg error, stat:%d", ret);
        } else {
            // Stored only after a successful send, so a failed report is tried again on the next
            // pass. Once a depth below the threshold has gone out, later low depths stay quiet.
            rec->last_flow_report = count;
        }
    }
    kiv_net_layer_update_trans_type(reliableSeen);
    return 0;
}

int32_t congestion_channel_process(const kiv_congestion_info *info) {
    for (kiv_channel_ctx *c = trans()->channel_list; c != nullptr; c = c->next) {
        if (kiv_load(&c->state) != KIV_CHL_STATE_CONNECTED) continue;
        // The local flag is set even if the send below fails, and one failed channel does not keep
        // the others from being told.
        kiv_store(&c->local_congestion, info->busy);
        int32_t ret = send_congestion_ctrl_msg((uint8_t)c->peer_device_type, c->peer_device_index, c->peer_channel_id,
                                               c->local_channel_id, KIV_PKT_CONGESTION, info);
        if (ret != 0) TLOG_E("[FLOW_CTRL] has find the trans channel:%d", c->local_channel_id);
    }
    return 0;
}

// Reads the packet without taking ownership of it. Any type other than flow control is handled as
// a congestion report, and a report too short for its fields changes nothing on the channel.
int32_t kiv_trans_report_in(kiv_channel_ctx *channel, const uint8_t *packet, uint32_t length,
                            const kiv_packet_header *header) {
    if (header->type == KIV_PKT_FLOW_CONTROL) {
        if (length < 28 || header->payload_len < 4) return KIV_RET_PARAM_ERR;
        uint32_t count = kiv_pkt_get32(packet, 24);
        kiv_store(&channel->peer_flow_count, count);
        TLOG_I("[FLOW_CTRL]:recv flow ctrl info count:%d id:%d", count, channel->local_channel_id);
        return 0;
    }
    if (length < 31 || header->payload_len < 7) return KIV_RET_PARAM_ERR;
    // Offset 25 is the second byte of the record that send_congestion_ctrl_msg copies to offset
    // 24.
    kiv_store(&channel->peer_congestion, packet[25]);
    return 0;
}

void *kiv_trans_layer_flow_ctrl_thread(void *arg) {
    (void)arg;
    kiv_trans_layer_state *t = trans();
    while (t->flow_ctrl_task_state.load() == KIV_STATE_RUN) {
        kiv_layer_msg msg;
        memset(&msg, 0, sizeof(msg));
        msg.type = KIV_TRANS_MSG_FLOW_CTRL_TICK;
        // Loaded anew on each round because the handle is 0 while the layer is down; the round is
        // then logged as failed and the thread carries on.
        kiv_msgq_t q = t->msgq.load();
        // Bounded, so a stop is never held up behind a full queue.
        int32_t ret = q == 0 ? KIV_RET_NOT_READY : kiv_osal_msgq_send(q, &msg, sizeof(msg), 500);
        if (ret != 0) KIV_LOG_E("KIV_NET:", "[FLOW_CTRL] send flowctrl msg failed");
        for (uint32_t slept = 0; slept < KIV_FLOW_TICK_MS && t->flow_ctrl_task_state.load() == KIV_STATE_RUN;
             slept += KIV_FLOW_SLEEP_STEP_MS) {
            kiv_osal_msleep(KIV_FLOW_SLEEP_STEP_MS);
        }
    }
    t->flow_ctrl_task_state.store(KIV_STATE_STOPPED);
    TLOG_I("[FLOW_CTRL] trans layer flow ctrl task exit!");
    return nullptr;
}

// Sleeps in the caller's thread, so it must not be called where blocking is not allowed. Legacy
// channels are only delayed and get 0; on others KIV_RET_BUSY reports congestion on either side.
int32_t kiv_write_flow_ctrl_process(kiv_channel_ctx *channel) {
    uint32_t peerCount = kiv_load(&channel->peer_flow_count);
    uint8_t local = kiv_load(&channel->local_congestion);
    uint8_t peer = kiv_load(&channel->peer_congestion);
    if (kiv_load(&channel->version) == KIV_VERSION_LEGACY) {
        if (peerCount > 25) {
            // A reader that hears nothing for 1.8 s gives the message up: a slow reader may slow
            // this writer, never silence it that long.
            uint32_t delay = 50 * peerCount + 500;
            // The smallest count that gets here, 26, already gives 50 * 26 + 500 = 1800 ms before
            // the cap.
            if (delay > KIV_LEGACY_PACING_MAX_MS) delay = KIV_LEGACY_PACING_MAX_MS;
            kiv_osal_msleep(delay);
            KIV_LOG_W("KIV_API:", "recv channel congestion, need sleep %d ms", delay);
        }
        kiv_osal_msleep(local == 1 ? 20 : 5);
        return 0;
    }
    if (peerCount > 500) {
        KIV_LOG_E("KIV_API:", "[FLOW_CTRL] recv channel congestion busy failed, count:%d", peerCount);
        kiv_osal_msleep(peerCount + 1000);
        return KIV_RET_BUSY;
    }
    if (local == 1) return KIV_RET_BUSY;
    if (peer == 1) {
        // The learned average takes over after 101 busy rounds. Starting from zeroed fields, with
        // busy rounds only, the steps 1 to 101 add up to 5151, the average is 51, and the sleep
        // here is 41 ms.
        if (channel->pacing_count > 100) {
            int32_t t = channel->pacing_sum / channel->pacing_count - 10;
            if (t < 0) t = 5;
            kiv_osal_msleep((uint32_t)t);
            return KIV_RET_BUSY;
        }
        // Each busy round waits 1 ms longer than the one before: from zero, 11 ms, then 12 ms.
        // Count and sum feed the average used above.
        channel->pacing_step += 1;
        channel->pacing_count += 1;
        channel->pacing_sum += channel->pacing_step;
        kiv_osal_msleep((uint32_t)(channel->pacing_step + 10));
        return KIV_RET_BUSY;
    }
    if (channel->pacing_count > 100) {
        kiv_osal_msleep((uint32_t)(channel->pacing_sum / channel->pacing_count));
        return 0;
    }
    // Without congestion the delay shrinks by 1 ms per call and stops at 0, so a writer regains
    // speed gradually.
    channel->pacing_step -= 1;
    if (channel->pacing_step > 0) {
        kiv_osal_msleep((uint32_t)channel->pacing_step);
    } else {
        channel->pacing_step = 0;
    }
    return 0;
}
