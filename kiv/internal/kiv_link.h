// The bottom of the stack: one link node per physical link, with a send thread (link queue ->
// version and CRC stamp -> flow controller -> send operation), a receive thread (receive
// operation -> checks -> net layer) and a reconnect thread. Everything physical goes through
// the node's operations table.
#ifndef KIV_LINK_H
#define KIV_LINK_H

#include <atomic>
#include <cstdint>

#include "kiv/internal/kiv_flow.h"
#include "kiv/kiv_sys.h"

struct kiv_link_node;

// The seam to the physical link: the bulk node fills it with the link core's bulk command,
// tests with an in-memory wire.
typedef struct {
    // Bytes taken, or a negative code; data holds exactly length bytes; no data with flush 1
    // sends what is held.
    int32_t (*send)(kiv_link_node *node, const uint8_t *data, uint16_t length, uint8_t flush);
    // At most `length` bytes and never the bytes of two transfers; 0 when nothing came in time.
    int32_t (*recv)(kiv_link_node *node, uint8_t *buffer, uint16_t length);
    int32_t (*check_hw)(kiv_link_node *node);
    int32_t (*connect)(kiv_link_node *node);
    int32_t (*close)(kiv_link_node *node);
    int32_t (*shutdown)(kiv_link_node *node);  // may be empty
    int32_t (*get_bandwidth)(kiv_link_node *node, uint32_t *bandwidth);
} kiv_link_ops;

// Route entry of a node: the devices reachable through it.
typedef struct __attribute__((packed)) {
    uint32_t reserved;
    uint32_t device_type;
    uint8_t device_index;
} kiv_route_entry;
static_assert(sizeof(kiv_route_entry) == 9, "route entry is 9 bytes");

#define KIV_STATE_RUN 1u
#define KIV_STATE_STOP_ASKED 2u
#define KIV_STATE_STOPPED 3u

#define KIV_LINK_MSG_PACKET_IN 1u
#define KIV_LINK_MSG_PACKET_OUT 2u
#define KIV_LINK_MSG_SHUTDOWN 6u

#define KIV_LINK_MSGQ_NAME "kiv link layer msgq"
#define KIV_LINK_MSGQ_SIZE 4096u
#define KIV_LINK_POST_WAIT_MS 500u

typedef struct kiv_link_node {
    kiv_link_ops ops;
    uint32_t link_type;
    std::atomic<uint8_t> heartbeat_seen;  // net layer's
    uint8_t heartbeat_miss;               // net layer's
    kiv_msgq_t link_msgq;
    std::atomic<kiv_msgq_t> upper_msgq;  // set by the net layer at registration
    kiv_task_t send_task;
    kiv_task_t recv_task;
    kiv_task_t reconn_task;
    kiv_sema_t send_sema;
    kiv_sema_t recv_sema;
    kiv_sema_t connect_sema;
    uint32_t peer_device_type;
    const kiv_route_entry *route_table;
    uint8_t route_count;
    uint8_t peer_device_index;
    uint32_t local_device_type;
    uint8_t local_device_index;
    std::atomic<uint32_t> send_loop_state;
    std::atomic<uint32_t> send_thread_state;
    std::atomic<uint32_t> recv_loop_state;
    std::atomic<uint32_t> recv_thread_state;
    std::atomic<uint32_t> reconn_thread_state;
    // Counts the starts of the send loop; a shutdown names the one it ends, so that one posted
    // after its loop already stopped cannot end the next.
    std::atomic<uint32_t> send_session;
    uint32_t transmit_rate;  // net layer's
    uint32_t receive_rate;   // net layer's
    std::atomic<uint32_t> bytes_sent;      // wraps at 2^32: readers take differences
    std::atomic<uint32_t> bytes_received;
    uint32_t congestion_tick_count;  // net layer's
    kiv_flow_controller flow_ctrl;
    uint8_t has_flow_ctrl;  // set up at init for a node whose local device type is not 0
    std::atomic<uint16_t> link_version;
    std::atomic<uint8_t> version_settled;
    uint8_t net_id;  // the node's name in its stack, set at init; received packets carry it to the net layer
    void *owner;     // the node owner's own state (a test wire), not read by the stack
} kiv_link_node;

int32_t kiv_link_layer_node_init(kiv_link_node **node, uint32_t linkType, uint32_t peerType, uint8_t peerIndex,
                                 uint32_t localType, uint8_t localIndex);
int32_t kiv_link_layer_connect(kiv_link_node *node);
int32_t kiv_link_layer_node_start(kiv_link_node *node);
int32_t kiv_link_layer_reconnect(kiv_link_node *node);
int32_t kiv_link_layer_node_destroy(kiv_link_node *node);
int32_t kiv_link_layer_send(kiv_link_node *node, uint8_t *packet, uint16_t length, uint8_t flush);
// Total length of the packet accepted, 0 when nothing arrived, or a negative code.
int32_t kiv_link_layer_recv(kiv_link_node *node, uint8_t *buffer, uint16_t bufferLength);
int32_t kiv_link_layer_send_data_with_flow_ctrl(const uint8_t *data, uint16_t length, uint16_t *sent);

#endif  // KIV_LINK_H
