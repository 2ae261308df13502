#include <cstring>

#include "kiv_pool.h"
#include "kiv_stack.h"
#include "kiv_trans.h"
#include "kiv_transfer.h"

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
#define RLOG(legacy, fmt, ...)                                              \
    do {                                                                    \
        if (legacy) {                                                       \
            KIV_LOG_I(KIV_API_TAG, fmt, ##__VA_ARGS__);                     \
        } else {                                                            \
            KIV_LOG_E(KIV_API_TAG, fmt, ##__VA_ARGS__);                     \
        }                                                                   \
    } while (0)

// A read that fails inside a message leaves the reader unable to tell where the writer's next
// message begins: the channel is reset rather than risk splicing two messages.
static int32_t fail_read(kiv_channel_ctx *channel, bool midMessage, int32_t code) {
    if (code != KIV_RET_CLOSED) {
        if (midMessage) kiv_trans_post_abort(channel);
    }
    return code;
}

static int32_t recv_reliable(kiv_channel_ctx *channel, uint8_t *buffer, uint32_t n, uint32_t *received, bool legacy) {
    kiv_channel_rec *rec = kiv_rec(channel);
    uint16_t expected = channel->recv_seq_num;
    uint32_t placed = 0;  // bytes of the buffer that belong to complete windows (or the message)
    bool newWindow = true, useCache = true, lastReceived = false, finished = false, reportDue = false,
         progressAckSent = false, reqSeen = false, sawData = false;
    uint8_t failCount = 0, finishCount = 0, reqCount = 0;
    uint16_t reqNum = 0;
    // The highest number of this message seen so far: the writer has sent nothing beyond it
    // unless its ACK-REQ says so.
    uint16_t highest = (uint16_t)(expected - 1);
    uint16_t start = 0, end = 0, scan = 0;
    uint32_t lastSlot = 0;
    uint32_t windowBase = 0;
    uint32_t copied[KIV_RECV_WINDOW_SLOTS];
    memset(copied, 0, sizeof(copied));
    uint32_t dbs = kiv_get_data_buf_size(channel, channel->peer_device_type);
    if (legacy) {
        KIV_LOG_I(KIV_API_TAG, "tgt_device %d, data_buf_size %d", (uint8_t)channel->peer_device_type, dbs);
    } else {
        KIV_LOG_E(KIV_API_TAG, "%s tgt_device %d, data_buf_size %d", __FUNCTION__, (uint8_t)channel->peer_device_type,
                  dbs);
    }
    bool midMessage = rec->recv_mid_message != 0;

    if (channel->left_data != nullptr) {
        uint32_t held;
        memcpy(&held, channel->left_data, 4);
        if (n < held) {
            memcpy(buffer, channel->left_data + 4, n);
            memmove(channel->left_data + 4, channel->left_data + 4 + n, held - n);
            held -= n;
            memcpy(channel->left_data, &held, 4);
            placed = n;
        } else {
            memcpy(buffer, channel->left_data + 4, held);
            kiv_osal_free(channel->left_data);
            channel->left_data = nullptr;
            placed = held;
            // The tail of a finished message is that message's end: waiting on for the next
            // message would lose it to a time-out.
            if (rec->left_ends_message) {
                rec->left_ends_message = 0;
                *received = placed;
                return 0;
            }
        }
        if (placed == n) {
            *received = placed;
            channel->recv_seq_num = expected;
            return 0;
        }
    }

    auto finish_ok = [&](uint32_t length) {
        *received = length;
        channel->recv_seq_num = expected;
        rec->recv_mid_message = 0;
        return 0;
    };

    for (;;) {
        uint32_t wait = (expected == 0 && placed == 0 && !sawData) ? KIV_RECV_FIRST_WAIT_MS : KIV_RECV_WAIT_MS;
        if (newWindow) {
            start = expected;
            scan = start;
            uint32_t remaining = n - placed;
            uint32_t q = remaining / dbs;
            if (q < KIV_RECV_WINDOW_SLOTS) {
                lastSlot = remaining % dbs;
                end = (uint16_t)(lastSlot != 0 ? start + q : start + q - 1);
            } else {
                end = (uint16_t)(start + KIV_RECV_WINDOW_SLOTS - 1);
                lastSlot = 0;
            }
            memset(channel->recv_table, 0, sizeof(channel->recv_table));
            channel->recv_table_count = 0;
            memset(copied, 0, sizeof(copied));
            windowBase = placed;
            uint32_t off = placed;
            for (uint16_t s = start;; s++) {
                uint32_t len = (s == end && lastSlot != 0) ? lastSlot : dbs;
                kiv_add_to_recv_table(channel->recv_table, &channel->recv_table_count, s, buffer + off, len);
                off += len;
                if (s == end) break;
            }
            RLOG(legacy, "%s start_seq: %d, end_seq: %d!", __FUNCTION__, start, end);
            progressAckSent = false;
            newWindow = false;
        }

        uint8_t *pkt = nullptr;
        uint32_t plen = 0;
        bool fromCache = false;
        if (useCache) {
            if (get_packet_from_cache(channel, end, &pkt, &plen) == 0) {
                fromCache = true;
            } else {
                useCache = false;
            }
        }
        if (!fromCache) {
            kiv_layer_msg msg;
            uint32_t len = sizeof(msg);
            memset(&msg, 0, sizeof(msg));
            int32_t q = kiv_osal_msgq_recv(channel->recv_msgq, &msg, &len, wait);
            if (q == 0 && len == sizeof(msg)) {
                failCount = 0;
                if (msg.type == KIV_CHANNEL_MSG_DISCONNECTED) {
                    clean_cache_table(channel);
                    // The whole message is here and acknowledged: the writer reported it
                    // delivered, so it is.
                    if (finished) return finish_ok(placed);
                    return KIV_RET_CLOSED;
                }
                if (msg.type != KIV_CHANNEL_MSG_PACKET || msg.data == 0) {
                    RLOG(legacy, "%s recv invalid packet", __FUNCTION__);
                    if (msg.data != 0) kiv_put_buffer((uint8_t *)msg.data);
                    continue;
                }
                pkt = (uint8_t *)msg.data;
                plen = msg.length;
            } else {
                RLOG(legacy, "%s msgq recv failed, cnt = %d", __FUNCTION__, failCount);
                uint8_t before = failCount++;
                if (before > KIV_RECV_FAIL_LIMIT) {
                    if (finished) return finish_ok(placed);
                    clean_cache_table(channel);
                    return fail_read(channel, midMessage || sawData, KIV_RET_TIMEOUT);
                }
                if (finished) {
                    reportDue = false;
                } else if (placed == 0 && !sawData) {
                    continue;
                } else {
                    reportDue = true;
                }
            }
        }

        if (pkt != nullptr) {
            kiv_packet_header h;
            kiv_packet_header_read(pkt, &h);
            if (h.type & KIV_PKT_BIT_ACK_REQ) {
                RLOG(legacy, "%s get request packet: seq_num:%d", __FUNCTION__, h.seq);
                if (finished || (int16_t)(uint16_t)(h.seq - start) < 0) {
                    // The writer asks about a message this side has already taken whole: tell it
                    // again, or it would give up on a message that arrived.
                    kiv_send_ack(channel, expected, 0);
                } else if (legacy) {
                    reqNum = h.seq;
                    if (++reqCount > 1) {
                        reqCount = 0;
                        reportDue = true;
                        reqSeen = true;
                    }
                } else {
                    reqSeen = true;
                    reqNum = h.seq;
                    reportDue = true;
                }
                kiv_put_buffer(pkt);
            } else if (h.type & KIV_PKT_BIT_ACK) {
                if (finished) {
                    kiv_put_buffer(pkt);
                    return finish_ok(placed);
                }
                KIV_LOG_E(KIV_API_TAG, "%s get invalid finish ack", __FUNCTION__);
                kiv_put_buffer(pkt);
            } else if (h.type & KIV_PKT_BIT_DATA) {
                uint16_t s = h.seq;
                uint32_t p = h.payload_len;
                bool last = (h.type & KIV_PKT_BIT_LAST) != 0;
                if (legacy && p + KIV_PACKET_HEADER_LEN != plen) {
                    KIV_LOG_E(KIV_API_TAG, "%s there maybe some error in transfer buffer", __FUNCTION__);
                }
                // Only what was delivered may be copied, and only a full packet may sit before
                // the end of a message, or the slots would no longer line up.
                if (plen < KIV_PACKET_HEADER_LEN || p != plen - KIV_PACKET_HEADER_LEN || p == 0 || p > dbs ||
                    (!last && p != dbs)) {
                    KIV_LOG_E(KIV_API_TAG, "%s get invalid packet, type: %x, seq_num: %d", __FUNCTION__, h.type, s);
                    kiv_put_buffer(pkt);
                } else {
                    bool gapTargetSet = false;
                    uint16_t gapTarget = s;
                    uint8_t *slot = nullptr;
                    uint32_t slotLen = 0;
                    if (kiv_search_recv_table(channel->recv_table, &channel->recv_table_count, s, &slot, &slotLen) ==
                        0) {
                        sawData = true;
                        if ((int16_t)(uint16_t)(s - highest) > 0) highest = s;
                        uint32_t idx = (uint16_t)(s - start);
                        const uint8_t *payload = pkt + KIV_PACKET_HEADER_LEN;
                        if (slotLen < p) {
                            memcpy(slot, payload, slotLen);
                            copied[idx] = slotLen;
                            uint32_t rest = p - slotLen;
                            uint8_t *block = (uint8_t *)kiv_osal_malloc(rest + 4);
                            if (block == nullptr) {
                                KIV_LOG_E(KIV_API_TAG, "%s alloc memory for left  data failed", __FUNCTION__);
                                kiv_put_buffer(pkt);
                                return fail_read(channel, true, KIV_RET_NO_MEMORY);
                            }
                            memcpy(block, &rest, 4);
                            memcpy(block + 4, payload + slotLen, rest);
                            if (channel->left_data != nullptr) kiv_osal_free(channel->left_data);
                            channel->left_data = block;
                            rec->left_ends_message = last ? 1 : 0;
                        } else {
                            memcpy(slot, payload, p);
                            copied[idx] = p;
                        }
                        if (legacy) reqCount = 0;
                        if (last) {
                            lastReceived = true;
                            end = s;
                            reset_lost_table(channel, s);
                            RLOG(legacy, "%s recv packet finish", __FUNCTION__);
                            if (legacy) reportDue = true;
                        } else if (s == end) {
                            RLOG(legacy, "%s cur_seq_num == end seq: %d %d", __FUNCTION__, s, end);
                            if (legacy) reportDue = true;
                        }
                        kiv_put_buffer(pkt);
                    } else if (!fromCache) {
                        uint16_t ahead = (uint16_t)(s - end);
                        if (ahead <= KIV_RECV_CACHE_AHEAD && s != end) {
                            RLOG(legacy, "%s seq_num: %d is out of range, start seq: %d, end_seq: %d", __FUNCTION__, s,
                                 start, end);
                            if ((int16_t)(uint16_t)(s - highest) > 0) highest = s;
                            // A copy held already, or no room left: the packet goes back.
                            if (cached(channel, s) ||
                                kiv_add_to_recv_table(channel->cache_table, &channel->cache_table_count, s, pkt,
                                                      plen) != 0) {
                                kiv_put_buffer(pkt);
                            }
                            if (!legacy) {
                                gapTargetSet = true;
                                gapTarget = (uint16_t)(end + 1);
                            }
                            if (finished) return finish_ok(placed);
                        } else {
                            KIV_LOG_E(KIV_API_TAG, "%s get invalid seq_num: %d, start seq: %d, end_seq: %d",
                                      __FUNCTION__, s, start, end);
                            kiv_put_buffer(pkt);
                        }
                    } else {
                        kiv_put_buffer(pkt);
                    }
                    if (!legacy && !finished) {
                        uint16_t target = gapTargetSet ? gapTarget : s;
                        if ((uint16_t)(target - start) <= 17 && (uint16_t)(target - scan) <= 17) {
                            for (uint16_t x = scan; x != target; x++) {
                                if (is_lost_packet(channel, x) == 0) kiv_send_ack(channel, x, 1);
                            }
                            scan = target;
                        }
                    }
                }
            } else {
                KIV_LOG_E(KIV_API_TAG, "%s get invalid packet, type: %x, seq_num: %d", __FUNCTION__, h.type, h.seq);
                kiv_put_buffer(pkt);
            }
        }

        if (!finished) {
            uint16_t seq;
            uint8_t *ptr;
            uint32_t len;
            if (kiv_query_recv_table(channel->recv_table, channel->recv_table_count, &seq, &ptr, &len) == 0) {
                expected = seq;
            } else {
                expected = (uint16_t)(end + 1);
                RLOG(legacy, "%s all %d packets have been received!", __FUNCTION__, end);
                uint32_t sum = 0;
                for (uint32_t i = 0; i <= (uint16_t)(end - start) && i < KIV_RECV_WINDOW_SLOTS; i++) sum += copied[i];
                placed = windowBase + sum;
                newWindow = true;
                useCache = true;
                reportDue = true;
            }
        }
        if ((expected % 17) > 7 && !progressAckSent) {
            kiv_send_ack(channel, expected, 0);
            progressAckSent = true;
        }
        if (lastReceived && channel->recv_table_count == 0) {
            finishCount++;
            newWindow = false;
            useCache = false;
            reportDue = false;
            if (finishCount >= KIV_RECV_FINISH_PASSES) {
                KIV_LOG_E(KIV_API_TAG, "%s timeout! recv quit!", __FUNCTION__);
                return finish_ok(placed);
            }
            if (legacy) {
                KIV_LOG_I(KIV_API_TAG, "send finish packet , seq_num: %d", expected);
            } else {
                KIV_LOG_E(KIV_API_TAG, "%s send finish packet, seq_num: %d", __FUNCTION__, expected);
            }
            kiv_send_ack(channel, expected, 0);
            finished = true;
        }
        if (reportDue) {
            if (channel->recv_table_count > 0) {
                RLOG(legacy, "%s send lost packet!", __FUNCTION__);
                // Only numbers the writer has sent can be lost. A writer that asks while nothing
                // it sent is missing hears how far this side got, or it would give up on a
                // healthy channel; a silent spell with nothing missing draws no answer, which
                // would only put off the writer's own ask for the tail.
                uint16_t sentUpTo = reqSeen ? reqNum : highest;
                bool reported = false;
                for (uint32_t i = 0; i < KIV_RECV_WINDOW_SLOTS; i++) {
                    kiv_recv_table_item *e = &channel->recv_table[i];
                    if (!e->in_use) continue;
                    if ((int16_t)(uint16_t)(e->seq - sentUpTo) > 0) break;
                    kiv_send_ack(channel, e->seq, 1);
                    reported = true;
                }
                if (!reported && reqSeen) kiv_send_ack(channel, expected, 0);
            } else {
                KIV_LOG_I(KIV_API_TAG, "%s send ack | data packet , seq_num: %d", __FUNCTION__, expected);
                kiv_send_ack(channel, expected, 0);
                useCache = true;
                newWindow = true;
            }
            reportDue = false;
            reqSeen = false;
            reqNum = 0;
        }
        if (!lastReceived && placed >= n) {
            *received = placed;
            channel->recv_seq_num = expected;
            rec->recv_mid_message = 1;
            return 0;
        }
    }
}

int32_t kiv_recv_data_reliable(kiv_channel_ctx *channel, uint8_t *buffer, uint32_t length, uint32_t *received) {
    return recv_reliable(channel, buffer, length, received, false);
}

int32_t kiv_recv_data_reliable_legacy(kiv_channel_ctx *channel, uint8_t *buffer, uint32_t length,
                                      uint32_t *received) {
    return recv_reliable(channel, buffer, length, received, true);
}
