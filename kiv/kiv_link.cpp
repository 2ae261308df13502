/*
 * Drives a link node with three threads: one connects, tears down and reconnects, one moves queued
 * packets to the hardware, and one hands received packets to the upper queue. The thread states
 * decide how long the threads live, while the loop states cover a single connected session. The
 * reconnect thread sets both loops to run and posts their start semaphores, then sleeps on
 * connect_sema until someone asks for a reconnect or a destroy. Teardown then runs in a fixed
 * order: shutdown, wait for both loops to stop, close. Packet buffers travel through the queues by
 * pointer, and whoever takes one out must give it back or pass it on.
 */
#include "kiv/internal/kiv_link.h"

#include <cstring>
#include <new>

#include "kiv/internal/kiv_packet.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/kiv_queue.h"
#include "kiv/internal/kiv_stack.h"

#define TAG "KIV_LINK:"

namespace {

// The send thread's longest wait on an empty queue: it looks at its loop state this often, so
// a stop never depends on a message getting through.
constexpr uint32_t kSendIdleWaitMs = 100;

// Decides both which packets the data counters include and which ones kiv_link_layer_send routes
// through the flow controller; other types count as control traffic.
bool IsDataType(uint16_t type) { return type == KIV_PKT_DATA || type == KIV_PKT_DATA_LAST; }

// The counters belong to the current stack, not to a node, so the figures cover every node that
// shares it. Each is loaded separately, so a line printed under traffic need not add up exactly.
void LogCounters() {
    kiv_packet_counters &c = kiv_stack_current()->counters;
    KIV_LOG_E(TAG,
              "kiv channel: pkt_in_cnt:%d, pkt_gen_cnt:%d pkt_out_cnt:%d pkt_in_err_cnt:%d pkt_out_err_cnt:%d, "
              "data_in:%d data:out:%d, data_gen:%d",
              c.packet_in_count.load(), c.packet_gen_count.load(), c.packet_out_count.load(),
              c.packet_in_err_count.load(), c.packet_out_err_count.load(), c.packet_data_in_count.load(),
              c.packet_data_out_count.load(), c.packet_data_gen_count.load());
}

// Pauses between connection attempts for at most 19 * 50 = 950 ms. Sleeping in short slices lets a
// stop request end the pause after about 50 ms, which keeps kiv_link_layer_node_destroy from
// waiting out the full time.
void StopPause(kiv_link_node *node) {
    for (int i = 0; i < 19 && node->reconn_thread_state.load() == KIV_STATE_RUN; ++i) {
        kiv_osal_msleep(50);
    }
}

// Each pass of the outer loop is one session: check the hardware, connect, register, start the
// loops, sleep, tear down. A failed step goes back to the loop condition, so attempts repeat until
// the thread state leaves KIV_STATE_RUN.
void *ReconnThread(void *param) {
    kiv_link_node *node = static_cast<kiv_link_node *>(param);
    kiv_osal_sema_wait(node->connect_sema, KIV_WAIT_FOREVER);
    // The operations are copied once, after the first post of connect_sema. They must therefore be
    // filled in before kiv_link_layer_connect is called, and this thread does not see later
    // changes to node->ops.
    const kiv_link_ops ops = node->ops;
    while (node->reconn_thread_state.load() == KIV_STATE_RUN) {
        KIV_LOG_E(TAG, "%s begin reconnect", __FUNCTION__);
        if (ops.check_hw == nullptr || ops.check_hw(node) != 0) {
            KIV_LOG_E(TAG, "%s check hw status failed, type: %d slot: %d", __FUNCTION__, node->local_device_type,
                      node->local_device_index);
            StopPause(node);
            continue;
        }
        // The hardware check may have taken a while, so the stop request is looked at again before
        // a connection is opened for a node that is going away.
        if (node->reconn_thread_state.load() != KIV_STATE_RUN) {
            break;
        }
        if (ops.connect == nullptr || ops.connect(node) != 0) {
            KIV_LOG_E(TAG, "%s reconnect failed, type: %d slot: %d", __FUNCTION__, node->local_device_type,
                      node->local_device_index);
            StopPause(node);
            continue;
        }
        // Both loop states must say run before kiv_link_layer_node_start posts the semaphores. A
        // thread woken earlier would skip its inner loop and report itself stopped while the link
        // is up.
        node->send_loop_state.store(KIV_STATE_RUN);
        node->recv_loop_state.store(KIV_STATE_RUN);
        int32_t ret = register_link_layer_node(node);
        if (ret != 0) {
            KIV_LOG_E(TAG, "%s register to link layer failed %d", __FUNCTION__, ret);
            kiv_osal_msleep(10);
            continue;
        }
        KIV_LOG_E(TAG, "reconnect success");
        ret = kiv_link_layer_node_start(node);
        if (ret != 0) {
            KIV_LOG_E(TAG, "%s reconn and start failed %d", __FUNCTION__, ret);
            continue;
        }
        KIV_LOG_E(TAG, "%s start success", __FUNCTION__);
        // The session lasts as long as this wait. kiv_link_layer_reconnect changes the loop states
        // before it posts, so by the time this thread wakes the loops have already been asked to
        // stop.
        kiv_osal_sema_wait(node->connect_sema, KIV_WAIT_FOREVER);
        // The next session may meet a peer with another version, so nothing the last one settled
        // is carried over.
        node->version_settled.store(0);
        node->link_version.store(KIV_VERSION_CURRENT);
        // Shutdown comes before the wait for the loops because the receive loop checks its state
        // only between calls of ops.recv; a receive still in progress has to return first.
        if (ops.shutdown != nullptr) {
            while ((ret = ops.shutdown(node)) != 0) {
                KIV_LOG_E(TAG, "%s shutdown failed: %d", __FUNCTION__, ret);
                // A failing shutdown is repeated every 100 ms while the node lives on, but once a
                // stop is asked for one failure is enough, so that destroying the node cannot hang
                // here. The close loop below follows the same rule.
                if (node->reconn_thread_state.load() != KIV_STATE_RUN) {
                    break;
                }
                kiv_osal_msleep(100);
            }
            KIV_LOG_I(TAG, "%s %p shutdown success", __FUNCTION__, static_cast<void *>(node));
        }
        // The loops stop on their own once their state says so; a thread that ended counts too.
        for (uint32_t looks = 1;; ++looks) {
            // The thread state has to be checked as well: a thread that leaves because its
            // semaphore wait failed sets only that one and leaves its loop state untouched, so
            // looking at the loop state alone could wait forever.
            bool sendDone = node->send_loop_state.load() == KIV_STATE_STOPPED ||
                            node->send_thread_state.load() == KIV_STATE_STOPPED;
            bool recvDone = node->recv_loop_state.load() == KIV_STATE_STOPPED ||
                            node->recv_thread_state.load() == KIV_STATE_STOPPED;
            if (sendDone && recvDone) {
                break;
            }
            // The first report comes at look 21, after 20 sleeps of 10 ms or about 200 ms, and
            // then roughly every 210 ms, so a normal quick stop logs nothing.
            if (looks % 21 == 0) {
                KIV_LOG_E(TAG, "%s %p type %d slot %d send or recv task not finish %d %d", __FUNCTION__,
                          static_cast<void *>(node), node->peer_device_type, node->peer_device_index,
                          node->send_loop_state.load(), node->recv_loop_state.load());
            }
            kiv_osal_msleep(10);
        }
        KIV_LOG_I(TAG, "%s %p send and recv task end", __FUNCTION__, static_cast<void *>(node));
        // Close has to wait for both loops, since they call the send and receive operations on the
        // same node.
        if (ops.close != nullptr) {
            while ((ret = ops.close(node)) != 0) {
                KIV_LOG_E(TAG, "%s close failed: %d", __FUNCTION__, ret);
                if (node->reconn_thread_state.load() != KIV_STATE_RUN) {
                    break;
                }
                kiv_osal_msleep(100);
            }
            KIV_LOG_I(TAG, "%s %p link node close success", __FUNCTION__, static_cast<void *>(node));
        }
    }
    KIV_LOG_I(TAG, "link layer reconn task exit!");
    // This must be the thread's last use of the node: kiv_link_layer_node_destroy goes on to free
    // it once all three thread states read stopped. The send and receive threads end the same way.
    node->reconn_thread_state.store(KIV_STATE_STOPPED);
    return nullptr;
}

// Reads the header back out of the buffer after the send, so the logged version is the one that
// went out, possibly lowered by kiv_link_layer_send. The buffer must not have been given back yet.
void LogSent(const uint8_t *p, uint32_t msgSize, uint32_t length, int32_t r) {
    kiv_packet_header h;
    kiv_packet_header_read(p, &h);
    KIV_LOG_E(TAG, "snd_tsk %d %d %d pkt_info:%x %d %d,%d %d %d,%d %d %d %4x", msgSize, length, r, h.type,
              h.payload_len, h.seq, h.src_device_type, h.src_device_index, h.src_channel, h.dst_device_type,
              h.dst_device_index, h.dst_channel, h.version);
}

// One post of send_sema buys one session: run the inner loop until it is told to stop, drain the
// queue, report stopped, and wait for the next post.
void *SendThread(void *param) {
    kiv_link_node *node = static_cast<kiv_link_node *>(param);
    kiv_packet_counters &counters = kiv_stack_current()->counters;
    KIV_LOG_I(TAG, "%s begin", __FUNCTION__);
    while (node->send_thread_state.load() == KIV_STATE_RUN) {
        if (kiv_osal_sema_wait(node->send_sema, KIV_WAIT_FOREVER) != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "kiv link layer send thread, wait start sema failed");
            break;
        }
        KIV_LOG_I(TAG, "send thread in, type: %d slot: %d", node->local_device_type, node->local_device_index);
        // Numbers the sessions from 1, as fetch_add returns the old value.
        // kiv_link_layer_reconnect puts the current number in its shutdown message, so a message
        // left over from session 2 is skipped in session 3 instead of ending it.
        const uint32_t session = node->send_session.fetch_add(1) + 1;
        uint32_t idle = 0;
        uint32_t wait = 0;
        while (node->send_loop_state.load() == KIV_STATE_RUN) {
            // Three empty reads in a row trigger a flush and then one longer wait. If that wait
            // times out too, idle is 1 and wait is 0, so two quick polls follow before the next
            // flush: an idle link flushes about every 100 ms, while a packet resets both values
            // and keeps the loop polling quickly.
            if (idle > 2) {
                wait = kSendIdleWaitMs;
                idle = 0;
                kiv_link_layer_send(node, nullptr, 0, 1);
            }
            kiv_layer_msg msg;
            uint32_t size = sizeof(msg);
            memset(&msg, 0, sizeof(msg));
            int32_t ret = kiv_osal_msgq_recv(node->link_msgq, &msg, &size, wait);
            if (ret != KIV_RET_SUCCESS) {
                idle++;
                wait = 0;
                kiv_osal_msleep(1);
                continue;
            }
            if (msg.type == KIV_LINK_MSG_SHUTDOWN) {
                if (static_cast<uint32_t>(msg.data) != session) {
                    continue;  // meant for a loop that had already stopped
                }
                KIV_LOG_I(TAG, "recv shutdown msg");
                break;
            }
            if (msg.type != KIV_LINK_MSG_PACKET_OUT) {
                KIV_LOG_E(TAG, "error happen in link layer msgq");
                KIV_LOG_E(TAG, "send thread msgsize = %d, ret = %d", size, ret);
                continue;
            }
            uint8_t *packet = reinterpret_cast<uint8_t *>(msg.data);
            // Anything shorter than a header cannot be read for its type or version. The buffer
            // still belongs to this thread, so it is given back even though nothing is sent.
            if (packet == nullptr || msg.length < KIV_PACKET_HEADER_LEN) {
                counters.packet_out_err_count++;
                KIV_LOG_E(TAG, "packet is not correct");
                if (packet != nullptr) {
                    kiv_put_buffer(packet);
                }
                continue;
            }
            idle = 0;
            wait = 0;
            uint16_t type = kiv_pkt_get16(packet, KIV_PKT_OFF_TYPE);
            int32_t r = kiv_link_layer_send(node, packet, msg.length, 0);
            LogSent(packet, size, msg.length, r);
            if (r > 0 && r < msg.length) {
                counters.packet_out_err_count++;
                KIV_LOG_E(TAG, "send packet not finished");
            }
            if (IsDataType(type)) {
                counters.packet_data_out_count++;
            }
            // The counter is shared across the stack, so the report comes at every tenth packet
            // sent by all of its nodes together.
            if (++counters.packet_out_count % 10 == 0) {
                LogCounters();
            }
            // Taking the message off the queue made this thread the owner, so the buffer goes back
            // whatever the send returned.
            kiv_put_buffer(packet);
        }
        // What is left in the queue belongs to the link layer: give it back.
        for (;;) {
            kiv_layer_msg msg;
            uint32_t size = sizeof(msg);
            // A wait of 0 makes the first failed read mean that nothing is left, which ends the
            // drain without blocking.
            int32_t ret = kiv_osal_msgq_recv(node->link_msgq, &msg, &size, 0);
            if (ret != KIV_RET_SUCCESS) {
                KIV_LOG_I(TAG, "There is no msg in send msgq %d", ret);
                break;
            }
            if (msg.type == KIV_LINK_MSG_PACKET_OUT) {
                if (msg.data == 0 || msg.length == 0) {
                    KIV_LOG_E(TAG, "packet2 is not correct");
                }
                if (msg.data != 0) {
                    kiv_put_buffer(reinterpret_cast<uint8_t *>(msg.data));
                }
            } else if (msg.type != KIV_LINK_MSG_SHUTDOWN) {
                KIV_LOG_E(TAG, "error2 happen in link layer msgq");
            }
        }
        KIV_LOG_I(TAG, "send task stop, type: %d slot: %d", node->local_device_type, node->local_device_index);
        // Stored only after the drain: the reconnect thread takes this as leave to close the link
        // and start another session, which should not find the old session's packets in the queue.
        node->send_loop_state.store(KIV_STATE_STOPPED);
    }
    KIV_LOG_I(TAG, "send task finish, type: %d slot: %d", node->local_device_type, node->local_device_index);
    node->send_thread_state.store(KIV_STATE_STOPPED);
    return nullptr;
}

// Works in sessions like the send thread. Each turn takes a fresh buffer, fills it with one packet
// and either passes it to the upper queue or gives it back.
void *RecvThread(void *param) {
    kiv_link_node *node = static_cast<kiv_link_node *>(param);
    kiv_packet_counters &counters = kiv_stack_current()->counters;
    KIV_LOG_I(TAG, "%s begin", __FUNCTION__);
    while (node->recv_thread_state.load() == KIV_STATE_RUN) {
        if (kiv_osal_sema_wait(node->recv_sema, KIV_WAIT_FOREVER) != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "kiv link layer recv thread, wait start sema failed");
            break;
        }
        KIV_LOG_I(TAG, "recv thread in, type: %d slot: %d", node->local_device_type, node->local_device_index);
        while (node->recv_loop_state.load() == KIV_STATE_RUN) {
            // The version is read again for every buffer, so a change made during the session
            // takes effect from the next receive.
            uint16_t size = node->link_version.load() == KIV_VERSION_LEGACY ? KIV_PACKET_LEGACY_MAX_LEN
                                                                            : KIV_PACKET_MAX_LEN;
            uint8_t *buffer = kiv_get_buffer(size, 0);
            if (buffer == nullptr) {
                KIV_LOG_E(TAG, "get buffer failed");
                kiv_osal_msleep(5);
                continue;
            }
            memset(buffer, 0, size);
            int32_t r = kiv_link_layer_recv(node, buffer, size);
            if (r < 0) {
                KIV_LOG_E(TAG, "recv packet from link: %p failed, err = %d", static_cast<void *>(node), r);
                kiv_put_buffer(buffer);
                kiv_osal_msleep(1);
                continue;
            }
            // Zero means nothing arrived and is not an error. There is no sleep on this path, so
            // the pace of an idle link is set by how long ops.recv blocks.
            if (r == 0) {
                kiv_put_buffer(buffer);
                continue;
            }
            {
                kiv_packet_header h;
                kiv_packet_header_read(buffer, &h);
                KIV_LOG_E(TAG, "%p rcv_tsk %d %d %x pkt_info:%d %d %d,%d %d %d,%d %d %4x", static_cast<void *>(node),
                          size, r, h.type, h.payload_len, h.seq, h.src_device_type, h.src_device_index, h.src_channel,
                          h.dst_device_type, h.dst_device_index, h.dst_channel, h.version);
            }
            if (IsDataType(kiv_pkt_get16(buffer, KIV_PKT_OFF_TYPE))) {
                counters.packet_data_in_count++;
            }
            kiv_layer_msg msg;
            memset(&msg, 0, sizeof(msg));
            msg.type = KIV_LINK_MSG_PACKET_IN;
            msg.data = reinterpret_cast<uintptr_t>(buffer);
            msg.length = static_cast<uint16_t>(r);
            // Tells the upper layer which node the packet came in on, since several nodes can post
            // to the same queue.
            msg.spare[0] = node->net_id;
            // Loaded for each packet, so the upper queue can be attached or replaced while the
            // thread runs; 0 means none is attached and the packet is dropped.
            kiv_msgq_t upper = node->upper_msgq.load();
            // A successful post hands the buffer to the receiver of the message, and this thread
            // must not touch it again. The wait is bounded, so a full upper queue costs this
            // packet rather than stalling the link for good.
            if (upper == 0 || kiv_osal_msgq_send(upper, &msg, sizeof(msg), KIV_LINK_POST_WAIT_MS) != KIV_RET_SUCCESS) {
                KIV_LOG_E(TAG, "recv thread send msg to net layer failed");
                kiv_put_buffer(buffer);
                counters.packet_in_err_count++;
            }
            if (++counters.packet_in_count % 10 == 0) {
                LogCounters();
            }
        }
        KIV_LOG_I(TAG, "recv task stop, type: %d slot: %d", node->local_device_type, node->local_device_index);
        node->recv_loop_state.store(KIV_STATE_STOPPED);
    }
    KIV_LOG_I(TAG, "recv task finish, type: %d slot: %d", node->local_device_type, node->local_device_index);
    node->recv_thread_state.store(KIV_STATE_STOPPED);
    return nullptr;
}

// Also serves a node that was only partly built, which is why each handle is tested first. The
// tasks go before the semaphores and the queue because they wait on them.
void ReleaseNode(kiv_link_node *node) {
    kiv_stack *stack = kiv_stack_current();
    if (node->reconn_task != 0) {
        kiv_osal_task_destroy(node->reconn_task);
    }
    if (node->send_task != 0) {
        kiv_osal_task_destroy(node->send_task);
    }
    if (node->recv_task != 0) {
        kiv_osal_task_destroy(node->recv_task);
    }
    if (node->has_flow_ctrl) {
        kiv_flow_ctrl_handler_deinit(&node->flow_ctrl);
        node->has_flow_ctrl = 0;
    }
    kiv_link_node *expected = node;
    // Clears the stack's pointer only if it still names this node; a node created later may have
    // taken its place and must stay published.
    stack->link_node.compare_exchange_strong(expected, nullptr);
    if (node->connect_sema != 0) {
        kiv_osal_sema_destroy(node->connect_sema);
    }
    if (node->send_sema != 0) {
        kiv_osal_sema_destroy(node->send_sema);
    }
    if (node->recv_sema != 0) {
        kiv_osal_sema_destroy(node->recv_sema);
    }
    if (node->link_msgq != 0) {
        kiv_osal_msgq_destroy(node->link_msgq);
    }
    // The node was built by placement new in memory from kiv_osal_malloc, so the destructor is
    // called by hand and delete must not be used.
    node->~kiv_link_node();
    kiv_osal_free(node);
}

}  // namespace

// Builds the node and its threads but opens no connection: the threads block on their semaphores
// until kiv_link_layer_connect is called. On failure everything is released and *out is left as it
// was.
int32_t kiv_link_layer_node_init(kiv_link_node **out, uint32_t linkType, uint32_t peerType, uint8_t peerIndex,
                                 uint32_t localType, uint8_t localIndex) {
    if (out == nullptr) {
        return KIV_RET_PARAM_ERR;
    }
    void *mem = kiv_osal_malloc(sizeof(kiv_link_node));
    if (mem == nullptr) {
        KIV_LOG_E(TAG, "alloc memory of link layer node failed");
        return KIV_RET_NO_MEMORY;
    }
    memset(mem, 0, sizeof(kiv_link_node));
    kiv_link_node *node = new (mem) kiv_link_node();
    node->link_type = linkType;
    node->peer_device_type = peerType;
    node->peer_device_index = peerIndex;
    node->local_device_type = localType;
    node->local_device_index = localIndex;
    node->recv_loop_state = KIV_STATE_RUN;
    node->send_loop_state = KIV_STATE_RUN;
    node->recv_thread_state = KIV_STATE_RUN;
    node->send_thread_state = KIV_STATE_RUN;
    node->reconn_thread_state = KIV_STATE_RUN;
    node->link_version = KIV_VERSION_CURRENT;
    node->version_settled = 0;
    // Named before its threads start, so that no packet it receives is taken for a local one.
    do {
        // Zero is skipped when the 8-bit id wraps: a counter at 255 gives 256, which is cut to 0,
        // and the next turn gives 1. Ids therefore repeat after 255 nodes.
        node->net_id = static_cast<uint8_t>(kiv_stack_current()->last_node_id.fetch_add(1) + 1);
    } while (node->net_id == 0);

    int32_t ret;
    // The chain stops at the first failure with its code in ret, and the handles not reached stay
    // 0 for ReleaseNode to skip.
    if ((ret = kiv_osal_sema_create(&node->send_sema, 0)) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "create send task sema failed");
    } else if ((ret = kiv_osal_sema_create(&node->recv_sema, 0)) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "create send task sema failed");
    } else if ((ret = kiv_osal_sema_create(&node->connect_sema, 0)) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "create connect task sema failed");
    } else if ((ret = kiv_osal_msgq_create(KIV_LINK_MSGQ_NAME, KIV_LINK_MSGQ_SIZE, &node->link_msgq)) !=
               KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "create msgq failed");
    }
    if (ret != KIV_RET_SUCCESS) {
        ReleaseNode(node);
        return ret;
    }
    // The flow control callback receives no node and finds it through the stack's link_node, so
    // the node is published before the controller is set up. Router nodes do neither, and their
    // data goes straight to ops.send.
    if (localType != KIV_DEVICE_ROUTER) {
        kiv_stack_current()->link_node.store(node);
        kiv_flow_ctrl_config config = {10.0f, 1.2f, 1048576u, 1048576u, kiv_link_layer_send_data_with_flow_ctrl,
                                       65000};
        int32_t fret = kiv_flow_ctrl_handler_init(&node->flow_ctrl, config);
        // Not fatal: with has_flow_ctrl left at 0 the node still works and sends its data without
        // a limit.
        if (fret != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "kiv flow ctrl handler init error, ret:%d", fret);
        } else {
            node->has_flow_ctrl = 1;
        }
    }
    KIV_LOG_E(TAG, "kiv_link_layer_node_init 1");
    if ((ret = kiv_osal_task_create("link layer send task", SendThread, node, 4096, &node->send_task)) !=
        KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "create link layer send task failed, link type:%d, tgt_device:%d, slot:%d", linkType,
                  peerType, peerIndex);
        node->send_thread_state = KIV_STATE_STOPPED;
    }
    if (ret == KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "kiv_link_layer_node_init 2");
        if ((ret = kiv_osal_task_create("link layer recv task", RecvThread, node, 4096, &node->recv_task)) !=
            KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "create link layer recv task failed, link type:%d, tgt_device:%d, slot:%d", linkType,
                      peerType, peerIndex);
            node->recv_thread_state = KIV_STATE_STOPPED;
        }
    }
    if (ret == KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "kiv_link_layer_node_init 3");
        if ((ret = kiv_osal_task_create("link layer recv task", ReconnThread, node, 4096, &node->reconn_task)) !=
            KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "create link layer recv task failed, link type:%d, tgt_device:%d, slot:%d", linkType,
                      peerType, peerIndex);
            node->reconn_thread_state = KIV_STATE_STOPPED;
        }
    }
    if (ret != KIV_RET_SUCCESS) {
        // Wake the threads already started so that they end, then release.
        node->send_thread_state.store(node->send_thread_state == KIV_STATE_RUN ? KIV_STATE_STOP_ASKED
                                                                               : node->send_thread_state.load());
        node->recv_thread_state.store(node->recv_thread_state == KIV_STATE_RUN ? KIV_STATE_STOP_ASKED
                                                                               : node->recv_thread_state.load());
        node->reconn_thread_state.store(node->reconn_thread_state == KIV_STATE_RUN ? KIV_STATE_STOP_ASKED
                                                                                   : node->reconn_thread_state.load());
        // The loop states must leave run before the semaphores are posted, otherwise a woken
        // thread would enter its inner loop instead of ending.
        node->send_loop_state = KIV_STATE_STOP_ASKED;
        node->recv_loop_state = KIV_STATE_STOP_ASKED;
        kiv_link_layer_node_start(node);
        kiv_osal_sema_post(node->connect_sema);
        ReleaseNode(node);
        return ret;
    }
    node->heartbeat_seen = 0;
    node->heartbeat_miss = 0;
    node->link_version = KIV_VERSION_CURRENT;
    node->version_settled = 0;
    *out = node;
    return KIV_RET_SUCCESS;
}

// Releases the reconnect thread for its first attempt and returns at once, so success means only
// that the attempt was requested. Further posts of the same semaphore mark the end of a session;
// use kiv_link_layer_reconnect for that, as it also stops the loops.
int32_t kiv_link_layer_connect(kiv_link_node *node) {
    if (node == nullptr) {
        return KIV_RET_PARAM_ERR;
    }
    int32_t ret = kiv_osal_sema_post(node->connect_sema);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "post connect sema failed");
    }
    return ret;
}

// Gives each of the two threads one pass of its outer loop. It starts a session, and it also wakes
// threads that have been told to end so that they notice. If the first post fails, the receive
// thread is not woken.
int32_t kiv_link_layer_node_start(kiv_link_node *node) {
    if (node == nullptr) {
        return KIV_RET_PARAM_ERR;
    }
    int32_t ret = kiv_osal_sema_post(node->send_sema);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "post send sema failed");
        return ret;
    }
    ret = kiv_osal_sema_post(node->recv_sema);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "post recv seam failed");
    }
    return ret;
}

// Asks for the current session to end and a new one to begin, without waiting for either. The
// result can be the error of the queue post even though the reconnect thread was woken.
int32_t kiv_link_layer_reconnect(kiv_link_node *node) {
    if (node == nullptr) {
        return KIV_RET_PARAM_ERR;
    }
    kiv_layer_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KIV_LINK_MSG_SHUTDOWN;
    // Read before the states change, so the message names the session being stopped and not one
    // that starts in the meantime.
    msg.data = node->send_session.load();
    uint32_t run = KIV_STATE_RUN;
    // Only a running loop is asked to stop. Overwriting a stopped state would leave the reconnect
    // thread waiting for a stop that has already happened.
    node->recv_loop_state.compare_exchange_strong(run, KIV_STATE_STOP_ASKED);
    // A failed exchange writes the state it found into run, so the expected value has to be set
    // again before the next one.
    run = KIV_STATE_RUN;
    node->send_loop_state.compare_exchange_strong(run, KIV_STATE_STOP_ASKED);
    int32_t ret = kiv_osal_msgq_send(node->link_msgq, &msg, sizeof(msg), KIV_LINK_POST_WAIT_MS);
    if (ret != KIV_RET_SUCCESS) {
        // The send loop sees its state within its idle wait anyway: the reconnection goes on.
        KIV_LOG_E(TAG, "%s send msg to send msgq faild %p %d", __FUNCTION__, static_cast<void *>(node), ret);
    } else {
        KIV_LOG_I(TAG, "%s have sent shutdown msg", __FUNCTION__);
    }
    KIV_LOG_I(TAG, "post reconnect thread");
    int32_t post = kiv_osal_sema_post(node->connect_sema);
    if (post != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "post reconnect thread failed");
        return post;
    }
    return ret;
}

// Blocks without a time limit until all three threads have ended, then frees the node. It must not
// be called from one of those threads, which would wait for itself, and the pointer is dead
// afterwards even when an error is returned.
int32_t kiv_link_layer_node_destroy(kiv_link_node *node) {
    if (node == nullptr) {
        KIV_LOG_E(TAG, "%s: plink is NULL", __FUNCTION__);
        return KIV_RET_NO_MEMORY;
    }
    uint32_t run = KIV_STATE_RUN;
    node->recv_thread_state.compare_exchange_strong(run, KIV_STATE_STOP_ASKED);
    run = KIV_STATE_RUN;
    node->send_thread_state.compare_exchange_strong(run, KIV_STATE_STOP_ASKED);
    run = KIV_STATE_RUN;
    node->reconn_thread_state.compare_exchange_strong(run, KIV_STATE_STOP_ASKED);
    // The thread states are already changed, so threads asleep on their start semaphores wake and
    // leave. The call after it ends loops in progress and wakes the reconnect thread from either
    // of its waits.
    kiv_link_layer_node_start(node);
    kiv_link_layer_reconnect(node);
    while (node->recv_thread_state.load() != KIV_STATE_STOPPED || node->send_thread_state.load() != KIV_STATE_STOPPED ||
           node->reconn_thread_state.load() != KIV_STATE_STOPPED) {
        KIV_LOG_E(TAG, "%d: waiting link task finish recv_flag:%d  send_flag:%d reconn_flag:%d", __LINE__,
                  node->recv_thread_state.load(), node->send_thread_state.load(), node->reconn_thread_state.load());
        kiv_osal_msleep(50);
    }
    int32_t result = KIV_RET_SUCCESS;
    // Every thread that could be inside the flow controller has ended, but its own thread.
    if (node->has_flow_ctrl) {
        int32_t ret = kiv_flow_ctrl_handler_deinit(&node->flow_ctrl);
        // Cleared so that ReleaseNode does not shut the controller down a second time.
        node->has_flow_ctrl = 0;
        if (ret != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "kiv flow ctrl handler deinit error, ret:%d", ret);
            result = ret;
        }
    }
    // Packets that arrived after the send loop's drain are given back with the queue.
    for (;;) {
        kiv_layer_msg msg;
        uint32_t size = sizeof(msg);
        if (kiv_osal_msgq_recv(node->link_msgq, &msg, &size, 0) != KIV_RET_SUCCESS) {
            break;
        }
        if (msg.type == KIV_LINK_MSG_PACKET_OUT && msg.data != 0) {
            kiv_put_buffer(reinterpret_cast<uint8_t *>(msg.data));
        }
    }
    ReleaseNode(node);
    return result;
}

// Prepares the header for this link and sends the packet, or only flushes when packet is null and
// flush is set. The header may be rewritten in place, but the buffer stays with the caller, who
// gives it back.
int32_t kiv_link_layer_send(kiv_link_node *node, uint8_t *packet, uint16_t length, uint8_t flush) {
    if (node == nullptr) {
        KIV_LOG_E(TAG, "plink node param check failed");
        return KIV_RET_PARAM_ERR;
    }
    if ((packet == nullptr || length == 0) && flush == 0) {
        KIV_LOG_E(TAG, "buffer param check failed");
        return KIV_RET_PARAM_ERR;
    }
    if (node->ops.send == nullptr) {
        KIV_LOG_E(TAG, "param check failed send_data");
        return KIV_RET_PARAM_ERR;
    }
    if (packet == nullptr) {
        length = 0;
    }
    uint16_t linkVersion = node->link_version.load();
    if (length != 0) {
        if (length < KIV_PACKET_HEADER_LEN) {
            KIV_LOG_E(TAG, "buffer param check failed");
            return KIV_RET_PARAM_ERR;
        }
        uint16_t version = kiv_pkt_get16(packet, KIV_PKT_OFF_VERSION);
        // A packet never goes out with a newer version than the link has agreed on: one marked
        // current on a legacy link is relabelled legacy. The unsettled marker is left alone.
        if (linkVersion < version && version != KIV_VERSION_UNSETTLED) {
            version = linkVersion;
            kiv_pkt_put16(packet, KIV_PKT_OFF_VERSION, version);
        }
        if (version == KIV_VERSION_LEGACY || version == KIV_VERSION_UNSETTLED) {
            kiv_pkt_put16(packet, KIV_PKT_OFF_CRC, 0);
        } else if (packet[KIV_PKT_OFF_SRC_TYPE] == static_cast<uint8_t>(node->local_device_type) &&
                   packet[KIV_PKT_OFF_SRC_INDEX] == node->local_device_index) {
            uint32_t total = (kiv_pkt_get32(packet, KIV_PKT_OFF_PAYLOAD_LEN) + KIV_PACKET_HEADER_LEN) & 0xFFFFu;
            if (total > length) {
                total = length;  // never past the bytes handed in
            }
            kiv_pkt_put16(packet, KIV_PKT_OFF_CRC, calucate_crc16(packet, static_cast<uint16_t>(total)));
        }
    }
    // Counts bytes offered to the link, before the result of the send is known. A pure flush adds
    // 0.
    node->bytes_sent.fetch_add(length);
    if (length != 0 && linkVersion != KIV_VERSION_LEGACY && node->local_device_type != KIV_DEVICE_ROUTER &&
        node->has_flow_ctrl) {
        // Only data waits for tokens: heartbeat answers, handshakes and acknowledgements keep the
        // link and the transfers alive even when the limit has fallen to 0.
        if (IsDataType(kiv_pkt_get16(packet, KIV_PKT_OFF_TYPE))) {
            kiv_flow_ctrl_send_data(&node->flow_ctrl, packet, length);
            // The controller's outcome is not reported here: the caller sees the full length, so
            // its check for unfinished packets has no effect on data sent this way.
            return length;
        }
    }
    return node->ops.send(node, packet, length, flush);
}

// Called by the flow controller to put data on the wire. It reports the whole length as sent and
// returns success whether or not a node is published and whatever ops.send returns.
int32_t kiv_link_layer_send_data_with_flow_ctrl(const uint8_t *data, uint16_t length, uint16_t *sent) {
    if (sent != nullptr) {
        *sent = length;
    }
    kiv_link_node *node = kiv_stack_current()->link_node.load();
    if (node != nullptr && node->ops.send != nullptr) {
        node->ops.send(node, data, length, 0);
    }
    return KIV_RET_SUCCESS;
}

// Reads one packet and returns its full length, 0 when nothing arrived, or a negative code. A
// packet larger than one slot takes two reads: with a total of one slot plus 100 bytes, the first
// fills the slot and the second asks for exactly 100.
int32_t kiv_link_layer_recv(kiv_link_node *node, uint8_t *buffer, uint16_t bufferLength) {
    // The first read always asks for a full slot, so a smaller buffer is refused before any data
    // is taken.
    if (node == nullptr || buffer == nullptr || node->ops.recv == nullptr || bufferLength < KIV_PACKET_SLOT_LEN) {
        return KIV_RET_PARAM_ERR;
    }
    KIV_LOG_D(TAG, "entry recv_data func");
    int32_t n = node->ops.recv(node, buffer, KIV_PACKET_SLOT_LEN);
    KIV_LOG_D(TAG, "return from recv_data func");
    if (n <= 0) {
        return n;
    }
    if (n > static_cast<int32_t>(KIV_PACKET_SLOT_LEN)) {
        return KIV_RET_CRC_ERR;  // a receive operation that broke its promise
    }
    // A short transfer has no whole header: never read as a zeroed one.
    if (n < static_cast<int32_t>(KIV_PACKET_HEADER_LEN)) {
        KIV_LOG_E(TAG, "recv short packet %d", n);
        return KIV_RET_CRC_ERR;
    }
    KIV_LOG_D(TAG, "recv version %4x", kiv_pkt_get16(buffer, KIV_PKT_OFF_VERSION));
    uint32_t total = 0;
    // total comes from the header and sizes the second read. Nothing further down compares it with
    // bufferLength, so this check is what has to keep that read inside the buffer.
    if (kiv_packet_check_header(buffer, static_cast<uint32_t>(n), bufferLength, &total) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "recv bad header, version %4x payload_len %u", kiv_pkt_get16(buffer, KIV_PKT_OFF_VERSION),
                  kiv_pkt_get32(buffer, KIV_PKT_OFF_PAYLOAD_LEN));
        return KIV_RET_CRC_ERR;
    }
    // When total is smaller than n, the bytes after the packet are ignored and only total is
    // checked, counted and returned.
    if (total > static_cast<uint32_t>(n)) {
        if (static_cast<uint32_t>(n) < KIV_PACKET_SLOT_LEN) {
            return KIV_RET_CRC_ERR;  // the transfer ended inside the packet
        }
        int32_t m = node->ops.recv(node, buffer + n, static_cast<uint16_t>(total - n));
        if (m < 0) {
            return m;
        }
        if (static_cast<uint32_t>(m) != total - n) {
            KIV_LOG_E(TAG, "recv rest %d of %u", m, total - n);
            return KIV_RET_CRC_ERR;
        }
    }
    int32_t ret = kiv_packet_check_crc(buffer, total);
    if (ret != KIV_RET_SUCCESS) {
        return KIV_RET_CRC_ERR;
    }
    // Reached only by packets that passed both the header and checksum checks, so rejected traffic
    // does not show in this count.
    node->bytes_received.fetch_add(total);
    return static_cast<int32_t>(total);
}
