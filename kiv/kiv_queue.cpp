/*
 * Posts typed messages into the queues of the net and trans layers, so a layer is handed work by
 * message rather than by a direct call. Each post finds its target queue through the current
 * stack, and a zero handle there gives KIV_RET_NOT_READY. Packets and link nodes travel as bare
 * pointers in the data field, while a congestion record is carried inside the message itself.
 * Posting can fail, and the result goes back to the caller, who must then deal with whatever the
 * message was to hand over.
 */
#include "kiv/kiv_queue.h"

#include <cstring>

#include "kiv/internal/kiv_stack.h"

#define NET_TAG "KIV_NET:"
#define TRANS_TAG "KIV_TRANS:"

namespace {

// Builds the message for the net queue posts below; with waitMs 0 a full queue fails the post
// instead of blocking the caller.
int32_t PostToNet(uint32_t type, uintptr_t data, uint16_t length, uint32_t waitMs) {
    kiv_msgq_t q = kiv_stack_current()->net.msgq;
    if (q == 0) {
        return KIV_RET_NOT_READY;
    }
    kiv_layer_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = type;
    msg.data = data;
    msg.length = length;
    return kiv_osal_msgq_send(q, &msg, sizeof(msg), waitMs);
}

}  // namespace

// The type fills bytes 0 to 3, the 7-byte record bytes 4 to 10, and the rest stays zero.
void kiv_congestion_msg_pack(const kiv_congestion_info *info, kiv_layer_msg *msg) {
    kiv_congestion_msg m;
    memset(&m, 0, sizeof(m));
    m.type = KIV_TRANS_MSG_CONGESTION;
    memcpy(m.info, info, sizeof(m.info));
    memcpy(msg, &m, sizeof(m));
}

// The type is not checked here, so the caller must already know that this is a congestion message.
void kiv_congestion_msg_unpack(const kiv_layer_msg *msg, kiv_congestion_info *info) {
    kiv_congestion_msg m;
    memcpy(&m, msg, sizeof(m));
    memcpy(info, m.info, sizeof(m.info));
}

// Each counter is cleared by its own store, so a thread counting meanwhile can leave the set
// mixed.
void kiv_packet_counters_clear(kiv_packet_counters *c) {
    c->packet_in_count = 0;
    c->packet_out_count = 0;
    c->packet_gen_count = 0;
    c->packet_in_err_count = 0;
    c->packet_out_err_count = 0;
    c->packet_data_in_count = 0;
    c->packet_data_out_count = 0;
    c->packet_data_gen_count = 0;
}

int32_t kiv_send_packet_to_net_layer(uint8_t *packet, uint16_t length, uint8_t incoming) {
    if (packet == nullptr) {
        return KIV_RET_PARAM_ERR;
    }
    kiv_stack *stack = kiv_stack_current();
    // Counted before the post, since the net thread may handle the packet before this call
    // returns.
    if (!incoming) {
        stack->counters.packet_gen_count++;
    }
    int32_t ret = PostToNet(incoming ? KIV_NET_MSG_PACKET_IN : KIV_NET_MSG_PACKET_OUT,
                            reinterpret_cast<uintptr_t>(packet), length, KIV_LAYER_POST_WAIT_MS);
    // The packet never reached the queue, so its count is taken back; the buffer is still the
    // caller's to release, as kiv_send_ack does.
    if (ret != KIV_RET_SUCCESS && !incoming) {
        stack->counters.packet_gen_count--;
    }
    return ret;
}

int32_t register_link_layer_node(void *node) {
    int32_t ret = PostToNet(KIV_NET_MSG_ADD_LINK_NODE, reinterpret_cast<uintptr_t>(node), 0, KIV_LAYER_POST_WAIT_MS);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(NET_TAG, "send register link node msg failed");
    }
    return ret;
}

int32_t reconnect_link_layer_node(void *node) {
    // Posted by the main thread to its own queue: never waits for room.
    int32_t ret = PostToNet(KIV_NET_MSG_RECONNECT_LINK_NODE, reinterpret_cast<uintptr_t>(node), 0, 0);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(NET_TAG, "send unregister link node msg failed");
    }
    return ret;
}

int32_t send_msg_to_trans_layer(const kiv_layer_msg *msg, uint8_t size) {
    if (msg == nullptr || size == 0) {
        return KIV_RET_PARAM_ERR;
    }
    // One load serves both the check and the send, so the two cannot see different handles.
    kiv_msgq_t q = kiv_stack_current()->trans.msgq.load();
    if (q == 0) {
        KIV_LOG_E(TRANS_TAG, "%s, trans layer msgq not ready", __FUNCTION__);
        return KIV_RET_NOT_READY;
    }
    return kiv_osal_msgq_send(q, msg, size, KIV_TRANS_MSG_WAIT_MS);
}

int32_t kiv_send_packet_to_trans_layer(uint8_t *packet, uint16_t length) {
    // The queue is tested before the packet, so a null packet gives KIV_RET_NOT_READY while there
    // is no queue.
    kiv_msgq_t q = kiv_stack_current()->trans.msgq.load();
    if (q == 0) {
        return KIV_RET_NOT_READY;
    }
    if (packet == nullptr) {
        return KIV_RET_PARAM_ERR;
    }
    kiv_layer_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KIV_TRANS_MSG_PACKET_IN;
    msg.data = reinterpret_cast<uintptr_t>(packet);
    msg.length = length;
    int32_t ret = kiv_osal_msgq_send(q, &msg, sizeof(msg), KIV_LAYER_POST_WAIT_MS);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TRANS_TAG, "send packet to trans layer failed");
    }
    return ret;
}

int32_t notify_link_disconnect_to_trans_layer(void) {
    KIV_LOG_I(TRANS_TAG, "entry notify_link_disconnect_to_trans_layer");
    kiv_layer_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KIV_TRANS_MSG_LINK_DISCONNECT;
    // Takes the shorter KIV_TRANS_MSG_WAIT_MS wait; the type alone carries the news.
    int32_t ret = send_msg_to_trans_layer(&msg, sizeof(msg));
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TRANS_TAG, "send link disconn msg failed:%d", ret);
    }
    return ret;
}

int32_t kiv_send_congestion_msg_to_trans_layer(const kiv_congestion_info *info) {
    kiv_msgq_t q = kiv_stack_current()->trans.msgq.load();
    if (q == 0) {
        return KIV_RET_NOT_READY;
    }
    if (info == nullptr) {
        return KIV_RET_PARAM_ERR;
    }
    kiv_layer_msg msg;
    // Fills the whole message, spare bytes included, so msg needs no memset first.
    kiv_congestion_msg_pack(info, &msg);
    int32_t ret = kiv_osal_msgq_send(q, &msg, sizeof(msg), KIV_LAYER_POST_WAIT_MS);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TRANS_TAG, "send packet to trans layer failed");
    }
    return ret;
}
