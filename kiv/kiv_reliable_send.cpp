#include <cstring>

#include "kiv_net.h"
#include "kiv_pool.h"
#include "kiv_stack.h"
#include "kiv_trans.h"
#include "kiv_transfer.h"

#define ALOG_E(fmt, ...) KIV_LOG_E(KIV_API_TAG, fmt, ##__VA_ARGS__)
#define ALOG_I(fmt, ...) KIV_LOG_I(KIV_API_TAG, fmt, ##__VA_ARGS__)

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

static int32_t send_reliable(kiv_channel_ctx *channel, const uint8_t *data, uint32_t length, uint32_t *sent,
                             bool legacy) {
    const uint16_t window = KIV_RELIABLE_SEND_WINDOW;
    uint16_t base = channel->send_seq_num;
    uint16_t acked = (uint16_t)(base - 1);
    uint16_t count = 0;
    uint16_t loops = 0;
    uint8_t jmpCount = 0;
    uint8_t waitCount = 0;
    bool lastSent = false, windowFull = false, longWait = false, acknowledged = false, canSend = true;
    uint32_t machine = kiv_get_machine_type();
    uint32_t dbs = kiv_get_data_buf_size(channel, machine);
    if (legacy) {
        KIV_LOG_I("", "machine type %d, data_buf_size %d base_seq_num %d", (uint8_t)machine, dbs, base);
    } else {
        KIV_LOG_E("", "machine type %d, data_buf_size %d base_seq_num %d", (uint8_t)machine, dbs, base);
    }
    kiv_packet_header h;
    memset(&h, 0, sizeof(h));
    for (;;) {
        bool timedOut = false;
        uint32_t wait;
        if (longWait) {
            wait = legacy ? 2000 : 500;
            longWait = false;
        } else if (lastSent) {
            wait = legacy ? 2000 : 500;
        } else if (windowFull) {
            wait = legacy ? 5000 : 500;
        } else {
            wait = 0;
        }
        kiv_layer_msg msg;
        uint32_t len = sizeof(msg);
        memset(&msg, 0, sizeof(msg));
        int32_t q = kiv_osal_msgq_recv(channel->send_msgq, &msg, &len, wait);
        bool gotMsg = q == 0 && len == sizeof(msg);
        if (!gotMsg) {
            if (wait != 0 && !legacy) {
                timedOut = true;
                KIV_LOG_E("", "%s wait msg timeout:%d", __FUNCTION__, q);
            }
        } else {
            ALOG_I("%s recv msg:%d", __FUNCTION__, msg.type);
            if (msg.type == KIV_CHANNEL_MSG_DISCONNECTED) {
                kiv_clear_msgq(channel->send_msgq);
                ALOG_I("%s recv disconnect msg", __FUNCTION__);
                return give_up(channel, base, count, KIV_RET_CLOSED);
            }
            if (msg.type != KIV_CHANNEL_MSG_PACKET || msg.data == 0) {
                ALOG_E("%s recv wrong msg:%d", __FUNCTION__, msg.type);
                kiv_clear_msgq(channel->send_msgq);
                return give_up(channel, base, count, KIV_RET_FAILED);
            }
            kiv_packet_header_read((const uint8_t *)msg.data, &h);
            kiv_put_buffer((uint8_t *)msg.data);
            if ((h.type & (KIV_PKT_BIT_DATA | KIV_PKT_BIT_ACK)) != (KIV_PKT_BIT_DATA | KIV_PKT_BIT_ACK)) {
                ALOG_E("%s should not recv pkt:%d %d %d %d %d %d 0x%x", __FUNCTION__, h.src_device_type,
                       h.src_device_index, h.src_channel, h.dst_device_type, h.dst_device_index, h.dst_channel, h.type);
                continue;
            }
            uint16_t s = h.seq;
            ALOG_E("%s recv msg %d %d %d %d %d %d 0x%x  recvd_seq_num %d, base_seq_num %d acked_seq_num %d",
                   __FUNCTION__, h.src_device_type, h.src_device_index, h.src_channel, h.dst_device_type,
                   h.dst_device_index, h.dst_channel, h.type, s, base, acked);
            if ((uint16_t)(s - acked) > 25) {
                ALOG_E("%s recvd error1 seq num:%d based_seq_num:%d cur_send_seq_num:%d", __FUNCTION__, s, base, count);
                continue;
            }
            if ((uint16_t)(base + count - s + 1) > 25) {
                ALOG_E("%s recvd error3 seq num:%d based_seq_num:%d cur_send_seq_num:%d", __FUNCTION__, s, base, count);
                continue;
            }
            uint16_t rel = (uint16_t)(s - base);
            if (h.type & KIV_PKT_BIT_ACK_REQ) {
                // A loss report.
                ALOG_E("%s recv lost packet  seq:%d cur_ack_seq:%d cur_send_seq: %d", __FUNCTION__, rel, acked, count);
                uint64_t index;
                if (count <= rel) {
                    if (loops == 0) {
                        // Not sent yet, so not lost: nothing to resend outside the window, and
                        // no sign of a live reader either.
                        ALOG_E("%s recv error packet lost ack, seq:%d cur_ack_seq:%d cur_send_seq: %d", __FUNCTION__,
                               rel, acked, count);
                        continue;
                    }
                    ALOG_E("%s send_loop_count %d should not happen", __FUNCTION__, loops);
                    index = (uint64_t)(loops - 1) * round_seq_num + rel;
                } else {
                    index = (uint64_t)loops * round_seq_num + rel;
                }
                waitCount = 0;
                int64_t remaining = (int64_t)length - (int64_t)(index * dbs);
                if (remaining < 1) {
                    ALOG_E("%s recv error packet lost ack,%d, %d, %p, %d, %p", __FUNCTION__, rel, loops, (const void *)data,
                           length, (void *)msg.data);
                    continue;
                }
                uint32_t payload = remaining < (int64_t)dbs ? (uint32_t)remaining : dbs;
                uint8_t last = remaining <= (int64_t)dbs ? 1 : 0;
                ALOG_I("%s recv packet lost ack,%d, %d, %p, %d, %p", __FUNCTION__, rel, loops, (const void *)data, length,
                       (void *)msg.data);
                int32_t ret = send_data_packet(channel, data + index * dbs, (int32_t)payload, s, last);
                if (ret != 0) {
                    ALOG_E("%s re-send pkt failed:%d,%d,%d,%d,%d", __FUNCTION__, rel, channel->local_channel_id,
                           (uint8_t)channel->peer_device_type, channel->peer_device_index, channel->peer_channel_id);
                    return give_up(channel, base, count, ret);
                }
                if (rel == 0) {
                    if (loops > 0) {
                        acked = 0xFFFF;
                        ALOG_E("%s can't in this way", __FUNCTION__);
                    } else {
                        ALOG_I("%s lost the first packet should not happen, noew acked_seq_num = %d seq_num = %d",
                               __FUNCTION__, acked, 0);
                    }
                }
                continue;
            }
            // An acknowledgement.
            waitCount = 0;
            ALOG_E("%s seq_num:%d, recv ack:%d  has acked:%d %d %d %d %d", __FUNCTION__, rel, s, acked,
                   h.src_device_type, h.src_device_index, h.src_channel, h.dst_channel);
            if (loops == 0) {
                if (s == base) {
                    if (windowFull) {
                        ALOG_I("%s recv nothing, wait for lost packet", __FUNCTION__);
                        continue;
                    }
                } else if ((uint16_t)(s - acked - 1) <= 24) {
                    if (count + 1 < rel) {
                        ALOG_I("%s recv acked %d maybe the prev trans, drop", __FUNCTION__, rel);
                    } else {
                        acked = (uint16_t)(s - 1);
                        acknowledged = true;
                    }
                } else {
                    ALOG_I("%s error happen", __FUNCTION__);
                }
            }
        }

        // Sending step.
        if (lastSent) {
            // An acknowledgement at or past the end of the message completes it.
            int16_t beyond = (int16_t)(uint16_t)(acked + 1 - (uint16_t)(base + count));
            if (acknowledged && beyond >= 0) {
                int32_t ret = send_ack_fin_packet(channel, (uint16_t)(acked - 1));
                channel->send_seq_num = (uint16_t)(base + count);
                *sent = length;
                if (ret != 0) {
                    // The reader has the whole message; a lost ACK-FIN only costs it a few
                    // more finishing passes.
                    ALOG_E("%s, send ack fin failed:%d", __FUNCTION__, legacy ? ret : (int32_t)(uint16_t)(acked - 1));
                } else {
                    ALOG_I("%s send data finisned", __FUNCTION__);
                }
                return 0;
            }
            ALOG_I("%s send last pkt now send %d acked %d", __FUNCTION__, count, acked);
            windowFull = true;
        } else {
            ALOG_I("%s now send %d acked %d", __FUNCTION__, count, acked);
            windowFull = (uint16_t)(base + count - acked) >= window;
        }
        if (windowFull) {
            if (lastSent) {
                ALOG_I("%s in wait last ack: cur send:%d has acked:%d %d, jmp_count:%d", __FUNCTION__, count, acked,
                       loops, jmpCount);
                int32_t d = (int32_t)base + (int32_t)count - (int32_t)acked;
                if (d >= 0 && d < (int32_t)window) {
                    jmpCount++;
                    if (jmpCount < 2) continue;
                }
            }
            if (!legacy && !timedOut) {
                ALOG_I("%s have recvd ack, jmp to next loop %d %d", __FUNCTION__, jmpCount, waitCount);
                continue;
            }
            if (legacy) {
                ALOG_E("%s in wait ack: cur send:%d has acked:%d %d", __FUNCTION__, count, acked, loops);
            } else {
                ALOG_E("%s in wait ack: cur send:%d has acked:%d %d %d", __FUNCTION__, count, acked, loops, timedOut);
            }
            canSend = false;
            waitCount++;
            if (waitCount > 2) {
                if (legacy) {
                    ALOG_I("%s wait seq ack too many times, return user", __FUNCTION__);
                } else {
                    ALOG_E("%s wait seq ack too many times, return user", __FUNCTION__);
                }
                return give_up(channel, base, count, KIV_RET_TIMEOUT);
            }
            uint16_t reqSeq = (uint16_t)(base + count - ((legacy && !lastSent) ? 3 : 1));
            ALOG_I("%s send ack req pkt:%d ", __FUNCTION__, reqSeq);
            int32_t ret = send_ack_req_packet(channel, reqSeq);
            if (ret != 0) {
                ALOG_E("%s send ack req failed:%d %d %d %d %d", __FUNCTION__, reqSeq, h.src_device_type,
                       h.src_device_index, h.src_channel, h.dst_channel);
                kiv_clear_msgq(channel->send_msgq);
                return give_up(channel, base, count, ret);
            }
        } else {
            canSend = true;
        }
        if (canSend) {
            uint64_t offset = ((uint64_t)loops * round_seq_num + count) * dbs;
            int64_t remaining = (int64_t)length - (int64_t)offset;
            if (remaining < 1) {
                ALOG_E("%s calulate buffer len failed", __FUNCTION__);
                return give_up(channel, base, count, KIV_RET_STATE_ERR);
            }
            uint32_t payload = remaining < (int64_t)dbs ? (uint32_t)remaining : dbs;
            uint8_t last = remaining <= (int64_t)dbs ? 1 : 0;
            ALOG_I("%s, send data packet:%p, %p, %d, %d, %d %d", __FUNCTION__, (const void *)(data + offset),
                   (const void *)data, count, loops, payload, 65536);
            kiv_write_flow_ctrl_process(channel);
            int32_t ret = send_data_packet(channel, data + offset, (int32_t)payload, (uint16_t)(base + count), last);
            if (ret != 0) {
                ALOG_E("%s send data packet failed:%d %d %d %d %d %d", __FUNCTION__, ret, count, h.src_device_type,
                       h.src_device_index, h.src_channel, h.dst_channel);
                kiv_clear_msgq(channel->send_msgq);
                return give_up(channel, base, count, ret);
            }
            if (last) lastSent = true;
            count++;
            waitCount = 0;
            if (count == 0) loops++;
            if (lastSent) {
                longWait = true;
            } else if (!legacy && (uint16_t)(base + count - acked) >= window) {
                ALOG_E("%s, should wait ack first:%d %d %d", __FUNCTION__, count, base, acked);
                longWait = true;
            } else {
                longWait = false;
            }
        }
        ALOG_I("%s send packet %d %d", __FUNCTION__, count, loops);
    }
}

int32_t kiv_send_data_reliable(kiv_channel_ctx *channel, const uint8_t *data, uint32_t length, uint32_t *sent) {
    return send_reliable(channel, data, length, sent, false);
}

int32_t kiv_send_data_reliable_legacy(kiv_channel_ctx *channel, const uint8_t *data, uint32_t length, uint32_t *sent) {
    return send_reliable(channel, data, length, sent, true);
}
