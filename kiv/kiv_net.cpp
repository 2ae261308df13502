/*
 * Routes packets between the link nodes and the transport layer, watches the links by heartbeats
 * and reports congestion upward. Packets, node changes and timer ticks arrive as messages on one
 * queue, which the main thread drains through kiv_net_layer_handle_msg; the heartbeat and
 * congestion threads only post ticks there, so the node list is changed without a lock. A packet
 * buffer has one owner at a time: a successful post hands it on, any other outcome gives it back
 * to the pool. Init comes first; at the end the stop call must precede the release call, because
 * the threads use the queue.
 */
#include "kiv/internal/kiv_net.h"

#include <cstring>

#include "kiv/internal/kiv_packet.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_stack.h"

#define TAG "KIV_NET:"

namespace {

// Posts from the net layer's threads to a link queue or to its own queue from a timer: bounded,
// so that a stopped consumer never holds a thread of this layer.
constexpr uint32_t kPostWaitMs = 500;
// The main thread looks at its state this often even when no message comes.
constexpr uint32_t kMainWaitMs = 200;

// Looked up at each call instead of kept in a global, since the state belongs to whichever stack
// kiv_stack_current returns.
kiv_net_layer_state &Net() { return kiv_stack_current()->net; }

// On success the buffer goes with the message. On failure it still belongs to the caller, who must
// give it back to the pool.
int32_t PostToLink(kiv_link_node *node, uint8_t *packet, uint16_t length) {
    kiv_layer_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KIV_LINK_MSG_PACKET_OUT;
    msg.data = reinterpret_cast<uintptr_t>(packet);
    msg.length = length;
    return kiv_osal_msgq_send(node->link_msgq, &msg, sizeof(msg), kPostWaitMs);
}

// Ticks and the exit request carry no payload, so data and length stay zero.
int32_t PostSelf(uint32_t type, uint32_t waitMs) {
    kiv_layer_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = type;
    return kiv_osal_msgq_send(Net().msgq, &msg, sizeof(msg), waitMs);
}

// Id 0 means that no link is named, so it is refused before the walk and can't match a node whose
// net_id is still 0.
kiv_link_node *NodeById(uint8_t id) {
    if (id == 0) {
        return nullptr;
    }
    for (kiv_net_node_item *it = Net().link_node_list.load(); it != nullptr; it = it->next) {
        if (it->node->net_id == id) {
            return it->node;
        }
    }
    return nullptr;
}

// Like the lookup, without its line for an empty list.
kiv_link_node *RouteOf(uint32_t type, uint8_t index) {
    for (kiv_net_node_item *it = Net().link_node_list.load(); it != nullptr; it = it->next) {
        kiv_link_node *node = it->node;
        // A node without a route table is skipped. When two nodes list the same device, the one
        // added first wins, because the list is walked from its head.
        for (uint8_t r = 0; node->route_table != nullptr && r < node->route_count; ++r) {
            if (node->route_table[r].device_type == type && node->route_table[r].device_index == index) {
                return node;
            }
        }
    }
    return nullptr;
}

// Decides between four ends for a packet: up to the transport layer, answered as a heartbeat,
// forwarded to another link, or dropped, perhaps with a reset to its source. Each path must hand
// the buffer on or put it back exactly once.
void HandlePacketIn(const kiv_layer_msg *msg) {
    kiv_stack *stack = kiv_stack_current();
    kiv_net_layer_state &net = stack->net;
    uint8_t *p = reinterpret_cast<uint8_t *>(msg->data);
    uint16_t length = msg->length;
    if (p == nullptr) {
        return;
    }
    // The fields below are read at fixed offsets, so a packet shorter than a header would be read
    // past its end.
    if (length < KIV_PACKET_HEADER_LEN) {
        kiv_put_buffer(p);
        return;
    }
    uint8_t srcType = p[KIV_PKT_OFF_SRC_TYPE];
    uint8_t srcIndex = p[KIV_PKT_OFF_SRC_INDEX];
    uint8_t dstType = p[KIV_PKT_OFF_DST_TYPE];
    uint8_t dstIndex = p[KIV_PKT_OFF_DST_INDEX];
    uint16_t type = kiv_pkt_get16(p, KIV_PKT_OFF_TYPE);
    kiv_link_node *srcNode = kiv_net_layer_find_node(srcType, srcIndex);
    // A packet from a link is taken only when its source lies behind the node it came in on:
    // anything else is forged or misrouted, and is neither a sign of life nor answered.
    kiv_link_node *arrival = NodeById(msg->spare[0]);
    // A zero spare[0] marks a message posted from within the stack, such as a local reset, which
    // has no arrival link to compare with.
    bool fromLink = msg->spare[0] != 0;
    bool trusted = !fromLink || (arrival != nullptr && srcNode == arrival);
    if (!trusted) {
        KIV_LOG_E(TAG, "in packet, source %d %d is not behind its link, type: 0x%x", srcType, srcIndex, type);
        kiv_put_buffer(p);
        return;
    }
    if (srcNode != nullptr) {
        // Any accepted packet counts as a sign of life, not just a heartbeat, so a link busy with
        // data isn't declared lost. kiv_net_layer_check_heart_beat reads and clears this mark.
        srcNode->heartbeat_seen.store(1);
    }
    if (dstType == static_cast<uint8_t>(net.machine_type) && dstIndex == net.machine_index) {
        if ((type & KIV_PKT_BIT_HEARTBEAT) == 0) {
            KIV_LOG_I(TAG, "send to trans layer, type: %x %d %d %d %d", type, srcType, srcIndex,
                      kiv_pkt_get16(p, KIV_PKT_OFF_SRC_CHANNEL), kiv_pkt_get16(p, KIV_PKT_OFF_DST_CHANNEL));
            if (kiv_send_packet_to_trans_layer(p, length) != KIV_RET_SUCCESS) {
                KIV_LOG_E(TAG, "send packet to trans layer failed");
                kiv_put_buffer(p);
            }
            return;
        }
        // A packet from a link has a source node by now, as the arrival check demands it; this
        // catches a heartbeat posted locally without a route.
        if (srcNode == nullptr) {
            KIV_LOG_E(TAG, "heart beat packet, no route to the target device:%d %d %d %d", net.machine_type,
                      net.machine_index, dstType, dstIndex);
            kiv_put_buffer(p);
            return;
        }
        uint16_t version = kiv_pkt_get16(p, KIV_PKT_OFF_VERSION);
        if (type & KIV_PKT_BIT_ACK) {
            KIV_LOG_I(TAG, "get heart beat ack");
            // The first heartbeat exchange fixes the version of the link; later ones leave it
            // alone. An ack that still says unsettled comes from a legacy peer, any other value
            // means current.
            if (!srcNode->version_settled.load()) {
                srcNode->link_version.store(version == KIV_VERSION_UNSETTLED ? KIV_VERSION_LEGACY
                                                                              : KIV_VERSION_CURRENT);
                srcNode->version_settled.store(1);
            }
            kiv_put_buffer(p);
            return;
        }
        KIV_LOG_I(TAG, "get heart beat req");
        if (!srcNode->version_settled.load()) {
            // A request that says unsettled, or carries a checksum, comes from a peer that speaks
            // the current version. Between two such ends the request says unsettled, this side
            // settles on current and answers with it, and the peer then settles on current from
            // the ack.
            bool current = version == KIV_VERSION_UNSETTLED || kiv_pkt_get16(p, KIV_PKT_OFF_CRC) != 0;
            srcNode->link_version.store(current ? KIV_VERSION_CURRENT : KIV_VERSION_LEGACY);
            srcNode->version_settled.store(1);
        }
        // The request's buffer is turned into the answer in place, with source and destination
        // swapped, so answering needs no allocation that could fail.
        kiv_pkt_put16(p, KIV_PKT_OFF_TYPE, KIV_PKT_HEARTBEAT_ACK);
        p[KIV_PKT_OFF_SRC_TYPE] = dstType;
        p[KIV_PKT_OFF_SRC_INDEX] = dstIndex;
        p[KIV_PKT_OFF_DST_TYPE] = srcType;
        p[KIV_PKT_OFF_DST_INDEX] = srcIndex;
        kiv_pkt_put16(p, KIV_PKT_OFF_SRC_PAD, KIV_PKT_PAD);
        kiv_pkt_put16(p, KIV_PKT_OFF_DST_PAD, KIV_PKT_PAD);
        // Read after the settling above, so the ack tells the peer the version chosen here.
        kiv_pkt_put16(p, KIV_PKT_OFF_VERSION, srcNode->link_version.load());
        kiv_pkt_put32(p, KIV_PKT_OFF_PAYLOAD_LEN, 0);
        // The answer is the header alone, whatever the request carried behind it.
        if (PostToLink(srcNode, p, KIV_PACKET_HEADER_LEN) != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "send msg to link node failed");
            kiv_put_buffer(p);
            return;
        }
        // Counted because the answer is a packet made by this stack, although it uses the buffer
        // of a received one.
        stack->counters.packet_gen_count++;
        return;
    }
    // Not for this machine: the packet is passed on unchanged to the link that leads to its
    // destination. Unlike HandlePacketOut, this path doesn't ask whether that link's version is
    // settled.
    kiv_link_node *dstNode = kiv_net_layer_find_node(dstType, dstIndex);
    if (dstNode != nullptr) {
        KIV_LOG_E(TAG, "find plink_node,%p", static_cast<void *>(dstNode));
        if (PostToLink(dstNode, p, length) != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "send msg to link node failed");
            kiv_put_buffer(p);
        }
        return;
    }
    KIV_LOG_E(TAG, "in packet, no route to the target device:%d %d %d %d 0x%x", net.machine_type, net.machine_index,
              dstType, dstIndex, type);
    // Never a reset for a reset: two stacks would bounce them for ever.
    if ((type & KIV_PKT_BIT_DATA) == 0 && (type & KIV_PKT_BIT_HEARTBEAT) == 0 && type != KIV_PKT_RESET) {
        // The source's own channel becomes the destination channel of the reset, so the reset
        // names the connection that sent the packet. It is queued as an outgoing packet and takes
        // its route in a later pass of the main loop.
        kiv_net_layer_send_reset_packet(srcType, srcIndex, kiv_pkt_get16(p, KIV_PKT_OFF_SRC_CHANNEL), 0);
    }
    kiv_put_buffer(p);
}

// Stamps the packet with this machine's address and sends it to the link that leads to its
// destination. A packet without a route, or for a link that isn't settled, is dropped with a log
// line; the sender gets no error back.
void HandlePacketOut(const kiv_layer_msg *msg) {
    kiv_net_layer_state &net = Net();
    uint8_t *p = reinterpret_cast<uint8_t *>(msg->data);
    if (p == nullptr) {
        return;
    }
    if (msg->length < KIV_PACKET_HEADER_LEN) {
        kiv_put_buffer(p);
        return;
    }
    // The source is overwritten whatever the upper layer filled in, because receivers check it
    // against the link a packet came in on.
    p[KIV_PKT_OFF_SRC_TYPE] = static_cast<uint8_t>(net.machine_type);
    p[KIV_PKT_OFF_SRC_INDEX] = net.machine_index;
    uint8_t dstType = p[KIV_PKT_OFF_DST_TYPE];
    uint8_t dstIndex = p[KIV_PKT_OFF_DST_INDEX];
    uint16_t type = kiv_pkt_get16(p, KIV_PKT_OFF_TYPE);
    if (dstType == static_cast<uint8_t>(net.machine_type) && dstIndex == net.machine_index) {
        if (type == KIV_PKT_RESET && net.machine_type != KIV_DEVICE_ROUTER) {
            // A reset to this very machine can't go out on a link. A fresh one is queued as
            // incoming with the same destination channel, and HandlePacketIn then carries it up to
            // the transport layer.
            kiv_net_layer_send_reset_packet(dstType, dstIndex, kiv_pkt_get16(p, KIV_PKT_OFF_DST_CHANNEL), 1);
        } else if (type == KIV_PKT_RESET) {
            KIV_LOG_E(TAG, "router node, should not send rst-pkt to self");
        } else {
            KIV_LOG_E(TAG, "net layer error, should not in here");
        }
        kiv_put_buffer(p);
        return;
    }
    kiv_link_node *node = kiv_net_layer_find_node(dstType, dstIndex);
    if (node == nullptr) {
        KIV_LOG_E(TAG, "out packet, no route to the target device:%d %d %d %d", net.machine_type, net.machine_index,
                  dstType, dstIndex);
        kiv_put_buffer(p);
        return;
    }
    // Until a heartbeat exchange has settled the version, nothing is sent this way. Heartbeats
    // themselves go straight to PostToLink, since waiting here for the version they settle would
    // block them for ever.
    if (!node->version_settled.load()) {
        KIV_LOG_E(TAG, "link node is not ready! target device: %d %d %d %d", net.machine_type, net.machine_index,
                  dstType, dstIndex);
        kiv_put_buffer(p);
        return;
    }
    if (PostToLink(node, p, msg->length) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "send msg to link node failed");
        kiv_put_buffer(p);
    }
}

// Runs on the main thread for each heartbeat tick, about once a second.
void HeartbeatTick() {
    kiv_net_layer_state &net = Net();
    kiv_net_node_item *it = net.link_node_list.load();
    if (it == nullptr) {
        KIV_LOG_E(TAG, "there is no link node in list");
        return;
    }
    for (; it != nullptr; it = it->next) {
        kiv_link_node *node = it->node;
        // The check comes before the new request, so it judges what arrived since the last tick.
        int32_t lost = kiv_net_layer_check_heart_beat(node);
        // Role 1 is the side that only answers; the other side sends the requests. Both sides
        // still count misses, as requests and acks are equally signs of life.
        if (check_link_node_role(node) != 1) {
            kiv_net_layer_send_heart_beat(node);
        }
        // A router has no connection of its own to end here, so only other devices tell their
        // transport layer that the link is gone.
        if (lost != KIV_RET_SUCCESS && node->local_device_type != KIV_DEVICE_ROUTER) {
            if (notify_link_disconnect_to_trans_layer() != KIV_RET_SUCCESS) {
                KIV_LOG_E(TAG, "notify link disconnect to trans layer failed");
            }
        }
    }
}

// Measures the traffic since the last tick, updates the busy state and sends it to the transport
// layer. Legacy links are judged here by a fixed threshold, current ones by their flow control.
// With an empty list nothing is sent.
void CongestionTick() {
    kiv_stack *stack = kiv_stack_current();
    kiv_net_layer_state &net = stack->net;
    kiv_net_node_item *it = net.link_node_list.load();
    if (it == nullptr) {
        return;
    }
    for (; it != nullptr; it = it->next) {
        kiv_link_node *node = it->node;
        // Only links whose local end is this machine are measured.
        if (node->local_device_type != net.machine_type || node->local_device_index != net.machine_index) {
            continue;
        }
        // Each counter is read once and the same value later becomes the new baseline, so bytes
        // counted in the meantime fall into the next tick instead of being lost.
        uint32_t sent = node->bytes_sent.load();
        uint32_t received = node->bytes_received.load();
        // Differences modulo 2^32: the counts wrap after 4 GiB, which must not end the control.
        uint32_t sentDelta = sent - net.prev_bytes_sent;
        uint32_t recvDelta = received - net.prev_bytes_received;
        uint32_t bandwidth = 0;
        if (node->ops.get_bandwidth != nullptr) {
            node->ops.get_bandwidth(node, &bandwidth);
        }
        kiv_congestion_info &c = net.congestion;
        if (node->link_version.load() == KIV_VERSION_LEGACY) {
            node->transmit_rate = sentDelta;
            node->receive_rate = recvDelta;
            uint32_t capacity = bandwidth / 10;
            // The capacity is a tenth of the bandwidth because a tick lasts about 100 ms. With a
            // bandwidth of 1000000 it is 100000, and more than 80000 bytes in both directions
            // together make the link busy. The sum is taken in double so that it can't wrap.
            if (static_cast<double>(sentDelta) + static_cast<double>(recvDelta) > 0.8 * static_cast<double>(capacity)) {
                c.busy = 1;
                c.onset = 1;
                c.hold = 15;
            } else {
                // Busy outlasts the load so that it doesn't flicker: hold starts at 15 and falls
                // by one per calm tick, and at 4, after 11 calm ticks, busy clears. Onset clears
                // on the first calm tick.
                c.hold = static_cast<int16_t>(c.hold > 0 ? c.hold - 1 : 0);
                c.onset = 0;
                if (c.hold <= 4) {
                    c.busy = 0;
                }
            }
            if (c.hold > 10) {
                KIV_LOG_I(TAG, "[congestion-ctrl] rate:%8d %8d limit:%8d %8d busy:%1d %2d", sentDelta, recvDelta,
                          capacity, sentDelta + recvDelta, c.busy, c.hold);
            }
        } else {
            node->congestion_tick_count++;
            // The averaged bytes per tick times ten give a rate per second, the scale on which it
            // is compared with the bandwidth below.
            uint32_t rxRate = 10u * kiv_bandwidth_average_filter(recvDelta);
            node->receive_rate = rxRate;
            kiv_flow_ctrl_state state;
            // Without flow control the state stays zero, so the link reports itself as not busy.
            memset(&state, 0, sizeof(state));
            if (node->has_flow_ctrl) {
                kiv_flow_ctrl_get_state(&node->flow_ctrl, &state);
            }
            if (net.flow_log_tick % 10 == 0) {
                KIV_LOG_I(TAG, "[FLOW_CTRL] limit:%d time:%d rx_cnt:%d rx_rate:%d cur_limit:%d busy:%d reliable:%d",
                          bandwidth, node->congestion_tick_count, received, rxRate, state.bandwidth_limit, state.busy,
                          net.reliable_connected.load());
            }
            net.flow_log_tick++;
            if (net.reliable_connected.load() != 1) {
                // When the transport isn't reliable, a quarter more than the link's bandwidth is
                // allowed.
                bandwidth = static_cast<uint32_t>(static_cast<double>(bandwidth) * 1.25);
            }
            c.busy = state.busy;
            // The peer's writer paces by this byte: a busy link says so, or its pacing never fires.
            c.onset = state.busy;
            // Sending gets what receiving leaves over. With a bandwidth of 1250 and 400 received
            // the limit is 850; with 1300 received the subtraction would wrap below zero, so half
            // the bandwidth, 625, is used instead.
            uint32_t limit = bandwidth < rxRate ? static_cast<uint32_t>(bandwidth * 0.5) : bandwidth - rxRate;
            if (node->has_flow_ctrl) {
                kiv_flow_ctrl_set_bandwidth_limit(&node->flow_ctrl, limit);
            }
        }
        net.prev_bytes_sent = sent;
        net.prev_bytes_received = received;
    }
    // Sent once per tick after the loop, even if no node matched; the figures of the last
    // measurement are then repeated.
    int32_t ret = kiv_send_congestion_msg_to_trans_layer(&net.congestion);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "[FLOW_CTRL] send congestion packet error, ret:%d", ret);
    }
}

void *MainThread(void *arg) {
    (void)arg;
    kiv_net_layer_state &net = Net();
    KIV_LOG_E(TAG, "in kiv net layer 1");
    // Cleared before the first message is taken, since a congestion tick builds on the values of
    // the one before.
    memset(&net.congestion, 0, sizeof(net.congestion));
    net.prev_bytes_sent = 0;
    net.prev_bytes_received = 0;
    net.flow_log_tick = 0;
    while (net.main_task_state.load() == KIV_STATE_RUN) {
        kiv_layer_msg msg;
        uint32_t size = sizeof(msg);
        // The bounded wait brings the loop back to its state check, so a stop is noticed even if
        // the exit message could not be queued.
        int32_t ret = kiv_osal_msgq_recv(net.msgq, &msg, &size, kMainWaitMs);
        if (ret == KIV_RET_TIMEOUT) {
            continue;
        }
        if (ret != KIV_RET_SUCCESS || size != sizeof(msg)) {
            KIV_LOG_E(TAG, "recv msg failed");
            // A receive that fails at once would otherwise make this loop spin at full load.
            kiv_osal_msleep(1);
            continue;
        }
        kiv_net_layer_handle_msg(&msg);
    }
    // Stored last, after the final use of the queue, because StopThreads destroys the task as soon
    // as it sees this value.
    net.main_task_state.store(KIV_STATE_STOPPED);
    KIV_LOG_I(TAG, "net layer main task exit!");
    return nullptr;
}

void *HeartbeatThread(void *arg) {
    (void)arg;
    kiv_net_layer_state &net = Net();
    uint32_t counter = 0;
    while (net.heartbeat_task_state.load() == KIV_STATE_RUN) {
        // The thread sleeps in steps of 100 ms and posts on every tenth, starting with the first.
        // This gives a tick about once a second while a stop is noticed after one short step.
        if (counter == 0 && PostSelf(KIV_NET_MSG_HEARTBEAT_TICK, kPostWaitMs) != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "send heartbeat msg failed");
        }
        counter = (counter + 1) % 10;
        kiv_osal_msleep(100);
    }
    net.heartbeat_task_state.store(KIV_STATE_STOPPED);
    KIV_LOG_I(TAG, "net layer heartbeat task exit!");
    return nullptr;
}

// Posts a tick about every 100 ms, the interval on which the factors of ten in CongestionTick
// rest.
void *CongestThread(void *arg) {
    (void)arg;
    kiv_net_layer_state &net = Net();
    while (net.congest_task_state.load() == KIV_STATE_RUN) {
        // No ticks are posted until the transport layer can take the results. The long sleep means
        // that a stop or the ready mark may take up to a second to be noticed here.
        if (net.trans_layer_ready_state.load() != 1) {
            kiv_osal_msleep(1000);
            continue;
        }
        if (PostSelf(KIV_NET_MSG_CONGESTION_TICK, kPostWaitMs) != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "[FLOW_CTRL] send register link node msg failed");
        }
        kiv_osal_msleep(100);
    }
    net.congest_task_state.store(KIV_STATE_STOPPED);
    KIV_LOG_I(TAG, "[FLOW_CTRL] net layer congestion task exit!");
    return nullptr;
}

// Asks the three threads to end, waits until they have, then destroys their tasks. It must not run
// on one of them, as that thread would wait for ever for its own stopped state. Init also uses it
// when only some of the threads were started.
void StopThreads() {
    kiv_net_layer_state &net = Net();
    kiv_task_t *tasks[] = {&net.main_task, &net.heartbeat_task, &net.congest_task};
    std::atomic<uint32_t> *states[] = {&net.main_task_state, &net.heartbeat_task_state, &net.congest_task_state};
    // The states change before the exit message is posted: the message only wakes the main thread,
    // and it is the state that ends its loop.
    for (auto *s : states) {
        s->store(KIV_STATE_STOP_ASKED);
    }
    if (net.msgq != 0 && PostSelf(KIV_NET_MSG_EXIT, kPostWaitMs) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "send exit msg failed");
    }
    for (;;) {
        bool all = true;
        for (int i = 0; i < 3; ++i) {
            // A zero handle is a task that was never created. Its state will never become stopped,
            // so waiting for it would not end.
            all = all && (*tasks[i] == 0 || states[i]->load() == KIV_STATE_STOPPED);
        }
        if (all) {
            break;
        }
        kiv_osal_msleep(50);
    }
    for (kiv_task_t *t : tasks) {
        // The handle is cleared afterwards, so a later call neither waits for this task nor
        // destroys it twice.
        if (*t != 0) {
            kiv_osal_task_destroy(*t);
            *t = 0;
        }
    }
}

}  // namespace

// Runs on the main thread. Adding and removing nodes goes through messages so that the list
// doesn't change under a handler that walks it.
void kiv_net_layer_handle_msg(const kiv_layer_msg *msg) {
    // The meaning of data depends on the type: a node for the link messages, a packet buffer for
    // the packet ones. The pointer is used only in the link cases.
    kiv_link_node *node = reinterpret_cast<kiv_link_node *>(msg->data);
    switch (msg->type) {
        case KIV_NET_MSG_PACKET_IN:
            HandlePacketIn(msg);
            break;
        case KIV_NET_MSG_PACKET_OUT:
            HandlePacketOut(msg);
            break;
        case KIV_NET_MSG_ADD_LINK_NODE:
            KIV_LOG_I(TAG, "add link node");
            kiv_net_layer_add_link_node(node);
            break;
        case KIV_NET_MSG_REMOVE_LINK_NODE:
            KIV_LOG_I(TAG, "remove link node");
            kiv_net_layer_remove_link_node(node);
            break;
        case KIV_NET_MSG_RECONNECT_LINK_NODE:
            KIV_LOG_I(TAG, "remconn link node");
            // The node leaves the list before it reconnects, so no packet is routed to it and no
            // heartbeat miss is counted against it in the meantime.
            kiv_net_layer_remove_link_node(node);
            kiv_link_layer_reconnect(node);
            break;
        case KIV_NET_MSG_HEARTBEAT_TICK:
            HeartbeatTick();
            break;
        case KIV_NET_MSG_CONGESTION_TICK:
            CongestionTick();
            break;
        case KIV_NET_MSG_EXIT:
            KIV_LOG_I(TAG, "net layer msgq recv exit msg!");
            break;
        default:
            break;
    }
}

// Sets up the state, the queue and the threads. The old handles and list head are overwritten
// without being freed, so an earlier run must have been stopped and released first.
int32_t kiv_net_layer_init(uint32_t machineType, uint8_t machineIndex) {
    kiv_stack *stack = kiv_stack_current();
    kiv_net_layer_state &net = stack->net;
    kiv_packet_counters_clear(&stack->counters);
    net.msgq = 0;
    net.main_task = net.heartbeat_task = net.congest_task = 0;
    net.link_node_list = nullptr;
    net.machine_type = machineType;
    net.machine_index = machineIndex;
    net.reliable_connected = 0;
    // Set before the tasks are created, because each thread leaves its loop as soon as it sees any
    // other value.
    net.main_task_state = KIV_STATE_RUN;
    net.heartbeat_task_state = KIV_STATE_RUN;
    net.congest_task_state = KIV_STATE_RUN;
    net.trans_layer_ready_state = 0;
    int32_t ret = kiv_osal_msgq_create(KIV_NET_MSGQ_NAME, KIV_NET_MSGQ_SIZE, &net.msgq);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "create msgq failed");
        net.msgq = 0;
        return ret;
    }
    // The chain ends at the first task that can't be created, and ret keeps that error. On a
    // router the last branch is skipped and ret still holds the success of the heartbeat task.
    if ((ret = kiv_osal_task_create("net layer task", MainThread, nullptr, 4096, &net.main_task)) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "create net layer task failed");
    } else if ((ret = kiv_osal_task_create("net layer heartbeat task", HeartbeatThread, nullptr, 4096,
                                           &net.heartbeat_task)) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "create net layer heartbeat task failed");
    } else if (machineType != KIV_DEVICE_ROUTER &&
               (ret = kiv_osal_task_create("net layer congest task", CongestThread, nullptr, 4096,
                                           &net.congest_task)) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "create net layer congest task failed");
    }
    if (ret != KIV_RET_SUCCESS) {
        // The threads must be gone before the queue they post to and read from is destroyed.
        StopThreads();
        kiv_osal_msgq_destroy(net.msgq);
        net.msgq = 0;
        return ret;
    }
    return KIV_RET_SUCCESS;
}

// Ends the threads and then destroys the nodes still in the list. The queue survives, with
// whatever is left in it, until kiv_net_layer_release_resource.
int32_t kiv_net_layer_stop_task(void) {
    kiv_net_layer_state &net = Net();
    StopThreads();
    // With the main thread ended, the list can be taken whole; from here on lookups find it empty.
    kiv_net_node_item *it = net.link_node_list.exchange(nullptr);
    while (it != nullptr) {
        kiv_net_node_item *next = it->next;
        // Cleared before the node is destroyed, so that the link side no longer finds this layer's
        // queue in it.
        it->node->upper_msgq.store(0);
        kiv_link_layer_node_destroy(it->node);
        kiv_osal_free(it);
        it = next;
    }
    return KIV_RET_SUCCESS;
}

int32_t kiv_net_layer_release_resource(void) {
    kiv_net_layer_state &net = Net();
    if (net.msgq != 0) {
        // Packets still queued are the pool's again.
        for (;;) {
            kiv_layer_msg msg;
            uint32_t size = sizeof(msg);
            // A wait of 0 makes the loop end once the queue is empty.
            if (kiv_osal_msgq_recv(net.msgq, &msg, &size, 0) != KIV_RET_SUCCESS) {
                break;
            }
            // The type must be tested too: in the link messages data points to a node, which is no
            // buffer of the pool.
            if ((msg.type == KIV_NET_MSG_PACKET_IN || msg.type == KIV_NET_MSG_PACKET_OUT) && msg.data != 0) {
                kiv_put_buffer(reinterpret_cast<uint8_t *>(msg.data));
            }
        }
        kiv_osal_msgq_destroy(net.msgq);
        net.msgq = 0;
    }
    return KIV_RET_SUCCESS;
}

// Connected means that at least one node is in the list, whether or not its version is settled.
int32_t kiv_net_layer_check_connect_status(void) {
    return Net().link_node_list.load() != nullptr ? KIV_RET_SUCCESS : KIV_RET_FAILED;
}

uint32_t kiv_get_machine_type(void) { return Net().machine_type; }

// Only the value 1 counts as reliable; any other makes CongestionTick allow the extra quarter of
// bandwidth.
int32_t kiv_net_layer_update_trans_type(uint8_t reliable) {
    Net().reliable_connected.store(reliable);
    return KIV_RET_SUCCESS;
}

// Opens or closes the gate at which CongestThread waits; again only 1 counts as ready.
int32_t kiv_net_layer_update_trans_layer_ready_state(uint8_t ready) {
    Net().trans_layer_ready_state.store(ready);
    return KIV_RET_SUCCESS;
}

// Returns null both for an empty list and for a device without a route; only the empty list is
// logged here, so callers report the missing route.
kiv_link_node *kiv_net_layer_find_node(uint32_t type, uint8_t index) {
    if (Net().link_node_list.load() == nullptr) {
        KIV_LOG_E(TAG, "there is no link node in list");
        return nullptr;
    }
    return RouteOf(type, index);
}

// Appends the node at the end, which keeps older nodes first in route lookups. A node already in
// the list is refused and left as it was.
int32_t kiv_net_layer_add_link_node(kiv_link_node *node) {
    kiv_net_layer_state &net = Net();
    if (node == nullptr) {
        KIV_LOG_E(TAG, "input param error");
        return KIV_RET_PARAM_ERR;
    }
    // Allocated before the search for duplicates, so the duplicate branch has to free it again.
    kiv_net_node_item *item = static_cast<kiv_net_node_item *>(kiv_osal_malloc(sizeof(kiv_net_node_item)));
    if (item == nullptr) {
        KIV_LOG_E(TAG, "alloc memory failed");
        return KIV_RET_NO_MEMORY;
    }
    kiv_net_node_item *head = net.link_node_list.load();
    kiv_net_node_item *last = nullptr;
    for (kiv_net_node_item *it = head; it != nullptr; it = it->next) {
        if (it->node == node) {
            KIV_LOG_E(TAG, "link node has added in net layer");
            kiv_osal_free(item);
            return KIV_RET_PARAM_ERR;
        }
        last = it;
    }
    item->node = node;
    item->next = nullptr;
    // The node learns its upper queue before it becomes visible in the list, so a node found there
    // can already pass packets up.
    node->upper_msgq.store(net.msgq);
    if (last == nullptr) {
        net.link_node_list.store(item);
    } else {
        last->next = item;
    }
    return KIV_RET_SUCCESS;
}

// Unlinks the node but doesn't destroy it, so it can reconnect and be added again. A null node or
// an empty list gives a parameter error; a node not found among others gives a plain failure.
int32_t kiv_net_layer_remove_link_node(kiv_link_node *node) {
    kiv_net_layer_state &net = Net();
    if (node == nullptr) {
        KIV_LOG_E(TAG, "input param error");
        return KIV_RET_PARAM_ERR;
    }
    kiv_net_node_item *head = net.link_node_list.load();
    if (head == nullptr) {
        KIV_LOG_E(TAG, "link node is not added in net layer");
        return KIV_RET_PARAM_ERR;
    }
    kiv_net_node_item *prev = nullptr;
    for (kiv_net_node_item *it = head; it != nullptr; prev = it, it = it->next) {
        if (it->node == node) {
            if (prev == nullptr) {
                net.link_node_list.store(it->next);
            } else {
                prev->next = it->next;
            }
            node->upper_msgq.store(0);
            kiv_osal_free(it);
            return KIV_RET_SUCCESS;
        }
    }
    return KIV_RET_FAILED;
}

// Builds a reset of one header and queues it to this layer itself. With asIncoming equal to 1 it
// is handled as if received, which delivers it to the local transport layer; otherwise it goes out
// by the normal route.
int32_t kiv_net_layer_send_reset_packet(uint8_t dstType, uint8_t dstIndex, uint16_t dstChannel, uint8_t asIncoming) {
    kiv_net_layer_state &net = Net();
    uint8_t *p = kiv_get_buffer(KIV_PACKET_HEADER_LEN, 0);
    if (p == nullptr) {
        KIV_LOG_E(TAG, "%s, out of memory", __FUNCTION__);
        return KIV_RET_NO_MEMORY;
    }
    kiv_packet_header h;
    memset(&h, 0, sizeof(h));
    h.version = KIV_VERSION_CURRENT;
    h.src_pad = KIV_PKT_PAD;
    h.src_device_type = static_cast<uint8_t>(net.machine_type);
    h.src_device_index = net.machine_index;
    h.dst_pad = KIV_PKT_PAD;
    h.dst_device_type = dstType;
    h.dst_device_index = dstIndex;
    h.src_channel = 0xFFFF;
    h.dst_channel = dstChannel;
    h.type = KIV_PKT_RESET;
    kiv_packet_header_write(&h, p);
    kiv_layer_msg msg;
    // The zeroed spare bytes mark the message as locally made, so HandlePacketIn takes it without
    // an arrival link.
    memset(&msg, 0, sizeof(msg));
    msg.type = asIncoming == 1 ? KIV_NET_MSG_PACKET_IN : KIV_NET_MSG_PACKET_OUT;
    msg.data = reinterpret_cast<uintptr_t>(p);
    msg.length = KIV_PACKET_HEADER_LEN;
    // No waiting here: the handlers call this on the main thread, which is the one that empties
    // this queue, so waiting for room would hold up the only reader.
    int32_t ret = kiv_osal_msgq_send(net.msgq, &msg, sizeof(msg), 0);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "%s send msg to net layer failed", __FUNCTION__);
        kiv_put_buffer(p);
        return ret;
    }
    return KIV_RET_SUCCESS;
}

int32_t kiv_net_layer_send_heart_beat(kiv_link_node *node) {
    kiv_stack *stack = kiv_stack_current();
    if (node == nullptr) {
        return KIV_RET_PARAM_ERR;
    }
    uint8_t *p = kiv_get_buffer(KIV_PACKET_HEADER_LEN, 0);
    if (p == nullptr) {
        KIV_LOG_E(TAG, "get heart beat buffer failed");
        return KIV_RET_NO_MEMORY;
    }
    kiv_packet_header h;
    memset(&h, 0, sizeof(h));
    // Until the version is settled the request says so, which invites the peer to answer with the
    // version it chose.
    h.version = node->version_settled.load() ? node->link_version.load() : KIV_VERSION_UNSETTLED;
    h.src_pad = KIV_PKT_PAD;
    h.src_device_type = static_cast<uint8_t>(node->local_device_type);
    h.src_device_index = node->local_device_index;
    h.dst_pad = KIV_PKT_PAD;
    h.dst_device_type = static_cast<uint8_t>(node->peer_device_type);
    h.dst_device_index = node->peer_device_index;
    h.type = KIV_PKT_HEARTBEAT;
    kiv_packet_header_write(&h, p);
    // Counted before the post and taken back if the post fails, so the packet is already in the
    // count when the link side gets it.
    stack->counters.packet_gen_count++;
    if (PostToLink(node, p, KIV_PACKET_HEADER_LEN) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "send heart beat msg to linker layer failed");
        stack->counters.packet_gen_count--;
        kiv_put_buffer(p);
        return KIV_RET_SEND_ERR;
    }
    KIV_LOG_E(TAG, "send heart beat req success");
    return KIV_RET_SUCCESS;
}

// Called once per heartbeat tick. Misses must follow one another to add up, since one sign of life
// sets the count back to zero.
int32_t kiv_net_layer_check_heart_beat(kiv_link_node *node) {
    if (node == nullptr) {
        return KIV_RET_PARAM_ERR;
    }
    // Read and cleared in one atomic step, so a mark set between the two can't be wiped out
    // unseen.
    if (node->heartbeat_seen.exchange(0) != 0) {
        node->heartbeat_miss = 0;
        return KIV_RET_SUCCESS;
    }
    node->heartbeat_miss++;
    if (node->heartbeat_miss >= KIV_NET_MISS_LIMIT) {
        KIV_LOG_E(TAG, "heart beat connect failed!");
        // The count starts afresh, so the reconnected link gets the full number of ticks before it
        // is given up again.
        node->heartbeat_miss = 0;
        reconnect_link_layer_node(node);
        return KIV_RET_FAILED;
    }
    return KIV_RET_SUCCESS;
}

// Returns 1 for the side that leaves the heartbeat requests to its peer.
int32_t check_link_node_role(kiv_link_node *node) {
    if (node == nullptr) {
        return 0;
    }
    bool router = node->local_device_type == KIV_DEVICE_ROUTER;
    // Between two routers index 0 decides: router 0 facing router 1 gets 1 and waits, while router
    // 1 facing router 0 gets 0 and sends.
    bool peerNotRouter = node->peer_device_type != KIV_DEVICE_ROUTER || node->peer_device_index != 0;
    return router && peerNotRouter ? 1 : 0;
}

// Moving average over the last KIV_NET_AVG_FILTER_LEN samples. The ring belongs to the stack, not
// to a node, so all callers feed the same one.
uint32_t kiv_bandwidth_average_filter(uint32_t sample) {
    kiv_net_avg_filter &f = kiv_stack_current()->net_filter;
    f.samples[f.index] = sample;
    // The 1u makes the sum wider than the 8-bit index, so the comparison sees the true value;
    // after the last slot the index returns to 0.
    f.index = static_cast<uint8_t>(f.index + 1u >= KIV_NET_AVG_FILTER_LEN ? 0 : f.index + 1);
    uint32_t sum = 0;
    for (uint32_t s : f.samples) {
        sum += s;
    }
    // The divisor is the full length from the first call on, so slots that haven't received a
    // sample yet weigh in with what they hold.
    return sum / KIV_NET_AVG_FILTER_LEN;
}
