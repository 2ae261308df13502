// The routing level: the list of link nodes, routing by destination device, heartbeats and
// version settlement with each node's peer, reconnection of a silent peer, and every 100 ms the
// congestion control that sets the flow-controller limit and reports to the trans layer. One
// main thread owns all of it; everyone else posts to its queue.
#ifndef KIV_NET_H
#define KIV_NET_H

#include <atomic>
#include <cstdint>

#include "kiv/internal/kiv_link.h"
#include "kiv/kiv_queue.h"
#include "kiv/kiv_sys.h"

typedef struct kiv_net_node_item {
    kiv_link_node *node;
    struct kiv_net_node_item *next;
} kiv_net_node_item;

#define KIV_NET_AVG_FILTER_LEN 30u
#define KIV_NET_MISS_LIMIT 5u

typedef struct {
    kiv_msgq_t msgq;
    kiv_task_t main_task;
    kiv_task_t heartbeat_task;
    kiv_task_t congest_task;
    std::atomic<uint32_t> main_task_state;
    std::atomic<uint32_t> heartbeat_task_state;
    std::atomic<uint32_t> congest_task_state;
    std::atomic<kiv_net_node_item *> link_node_list;
    uint32_t machine_type;
    uint8_t machine_index;
    std::atomic<uint8_t> reliable_connected;
    std::atomic<uint8_t> trans_layer_ready_state;
    // The main thread's own.
    kiv_congestion_info congestion;
    uint32_t prev_bytes_sent;
    uint32_t prev_bytes_received;
    uint32_t flow_log_tick;
} kiv_net_layer_state;

// Kept across restarts of the stack, like its congestion history.
typedef struct {
    uint32_t samples[KIV_NET_AVG_FILTER_LEN];
    uint8_t index;
} kiv_net_avg_filter;

int32_t kiv_net_layer_init(uint32_t machineType, uint8_t machineIndex);
int32_t kiv_net_layer_stop_task(void);
int32_t kiv_net_layer_release_resource(void);
int32_t kiv_net_layer_check_connect_status(void);
uint32_t kiv_get_machine_type(void);
int32_t kiv_net_layer_update_trans_type(uint8_t reliable);
int32_t kiv_net_layer_update_trans_layer_ready_state(uint8_t ready);

// The main thread's operations.
kiv_link_node *kiv_net_layer_find_node(uint32_t type, uint8_t index);
int32_t kiv_net_layer_add_link_node(kiv_link_node *node);
int32_t kiv_net_layer_remove_link_node(kiv_link_node *node);
int32_t kiv_net_layer_send_reset_packet(uint8_t dstType, uint8_t dstIndex, uint16_t dstChannel, uint8_t asIncoming);
int32_t kiv_net_layer_send_heart_beat(kiv_link_node *node);
int32_t kiv_net_layer_check_heart_beat(kiv_link_node *node);
int32_t check_link_node_role(kiv_link_node *node);
uint32_t kiv_bandwidth_average_filter(uint32_t sample);
// One message as the main thread handles it; for tests that drive the layer without threads.
void kiv_net_layer_handle_msg(const kiv_layer_msg *msg);

#endif  // KIV_NET_H
