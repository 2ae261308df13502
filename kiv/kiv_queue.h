// Where the layers meet: the net and trans layers' queues with their message types and the
// operations that post into them, the congestion record, the packet counters and the channel
// context with its states and the trans layer's results.
#ifndef KIV_QUEUE_H
#define KIV_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kiv/kiv_sys.h"

// Net layer queue.
#define KIV_NET_MSGQ_NAME "kiv net layer msgq"
#define KIV_NET_MSGQ_SIZE 12288u
#define KIV_NET_MSG_PACKET_IN 1u
#define KIV_NET_MSG_PACKET_OUT 2u
#define KIV_NET_MSG_ADD_LINK_NODE 3u
#define KIV_NET_MSG_REMOVE_LINK_NODE 4u
#define KIV_NET_MSG_RECONNECT_LINK_NODE 5u
#define KIV_NET_MSG_HEARTBEAT_TICK 19u
#define KIV_NET_MSG_CONGESTION_TICK 20u
#define KIV_NET_MSG_EXIT 99u

// Trans layer queue.
#define KIV_TRANS_MSGQ_NAME "kiv trans layer msgq"
#define KIV_TRANS_MSGQ_SIZE 4096u
#define KIV_TRANS_MSG_PACKET_IN 1u
#define KIV_TRANS_MSG_PACKET_OUT 2u
#define KIV_TRANS_MSG_ADD_CHANNEL 7u
#define KIV_TRANS_MSG_REMOVE_CHANNEL 8u
#define KIV_TRANS_MSG_BIND 9u
#define KIV_TRANS_MSG_CONNECT 10u
#define KIV_TRANS_MSG_ACCEPT 12u
#define KIV_TRANS_MSG_DISCONNECT 13u
#define KIV_TRANS_MSG_LINK_DISCONNECT 17u
#define KIV_TRANS_MSG_CONGESTION 20u
#define KIV_TRANS_MSG_FLOW_CTRL_TICK 21u
#define KIV_TRANS_MSG_EXIT 99u

// Channel queues.
#define KIV_CHANNEL_SND_MSGQ_NAME "kiv channel snd msgq"
#define KIV_CHANNEL_RCV_MSGQ_NAME "kiv channel rcv msgq"
#define KIV_CHANNEL_MSGQ_SIZE 4096u

// Posts of packets between the net and trans main threads wait at most this long for room, so
// two full queues cannot hold both threads for ever; what does not fit is dropped and the
// reliable transfer recovers it.
#define KIV_LAYER_POST_WAIT_MS 1000u
#define KIV_TRANS_MSG_WAIT_MS 200u

typedef struct __attribute__((packed)) {
    uint8_t busy;
    uint8_t onset;
    uint8_t reserved0;
    int16_t hold;
    uint16_t reserved1;
} kiv_congestion_info;
static_assert(sizeof(kiv_congestion_info) == 7, "congestion record is 7 bytes");

// Message 20 of the trans queue: the record travels inside the message, from its byte 4 on.
typedef struct __attribute__((packed)) {
    uint32_t type;
    uint8_t info[sizeof(kiv_congestion_info)];
    uint8_t spare[sizeof(kiv_layer_msg) - 4 - sizeof(kiv_congestion_info)];
} kiv_congestion_msg;
static_assert(sizeof(kiv_congestion_msg) == sizeof(kiv_layer_msg), "same size as every layer message");
void kiv_congestion_msg_pack(const kiv_congestion_info *info, kiv_layer_msg *msg);
void kiv_congestion_msg_unpack(const kiv_layer_msg *msg, kiv_congestion_info *info);

// Statistics only, raised by several threads.
typedef struct {
    std::atomic<uint32_t> packet_in_count;
    std::atomic<uint32_t> packet_out_count;
    std::atomic<uint32_t> packet_gen_count;
    std::atomic<uint32_t> packet_in_err_count;
    std::atomic<uint32_t> packet_out_err_count;
    std::atomic<uint32_t> packet_data_in_count;
    std::atomic<uint32_t> packet_data_out_count;
    std::atomic<uint32_t> packet_data_gen_count;
} kiv_packet_counters;
void kiv_packet_counters_clear(kiv_packet_counters *c);

typedef enum : uint32_t {
    KIV_TRANS_RELIABLE = 0,
    KIV_TRANS_UNRELIABLE = 1,
} kiv_trans_t;

typedef enum : uint32_t {
    KIV_CHL_STATE_IDLE = 0,
    KIV_CHL_STATE_BOUND = 1,
    KIV_CHL_STATE_CONNECTING = 2,
    KIV_CHL_STATE_ACCEPT_ACKED = 3,
    KIV_CHL_STATE_CONNECTED = 4,
    KIV_CHL_STATE_ACCEPTING = 6,
    KIV_CHL_STATE_ACCEPTED = 7,
    KIV_CHL_STATE_CLOSING = 10,
    KIV_CHL_STATE_DISCONNECTED = 11,
} kiv_channel_state_t;

typedef enum : uint32_t {
    KIV_TRANS_RESULT_OK = 0,
    KIV_TRANS_RESULT_ID_TAKEN = 1,
    KIV_TRANS_RESULT_ALREADY_BOUND = 2,
    KIV_TRANS_RESULT_CONNECT_REFUSED = 4,
    KIV_TRANS_RESULT_RESET = 6,
    KIV_TRANS_RESULT_CONNECT_FAILED = 7,
    KIV_TRANS_RESULT_ACCEPT_REFUSED = 9,
    KIV_TRANS_RESULT_LINK_LOST = 10,
    KIV_TRANS_RESULT_CLOSING = 11,
    KIV_TRANS_RESULT_CLOSED = 12,
    KIV_TRANS_RESULT_CLOSE_STARTED = 13,
    KIV_TRANS_RESULT_CLOSE_REFUSED = 14,
    KIV_TRANS_RESULT_CLOSE_FAILED = 15,
} kiv_trans_result_t;

#define KIV_CHANNEL_MAGIC 0xFFBB5577u
#define KIV_CHANNEL_TABLE_LEN 32u

#define KIV_BUSY_BINDING 0x01u
#define KIV_BUSY_CONNECTING 0x02u
#define KIV_BUSY_ACCEPTING 0x04u
#define KIV_BUSY_READING 0x08u
#define KIV_BUSY_WRITING 0x10u

typedef struct {
    uint16_t seq;
    uint8_t *packet;
    uint32_t length;
    uint8_t in_use;
} kiv_recv_table_item;

typedef void *kiv_channel_handle_t;

typedef struct kiv_channel_ctx {
    uint32_t magic;
    struct kiv_channel_ctx *next;
    struct kiv_channel_ctx *out_channel;
    struct kiv_channel_ctx *parent_channel;
    uint16_t local_channel_id;
    uint16_t peer_channel_id;
    uint32_t peer_device_type;
    uint8_t peer_device_index;
    uint16_t send_seq_num;
    uint16_t recv_seq_num;
    uint32_t trans_result;
    uint8_t *left_data;  // heap block {u32 length; bytes}
    kiv_recv_table_item recv_table[KIV_CHANNEL_TABLE_LEN];
    uint8_t recv_table_count;
    kiv_recv_table_item cache_table[KIV_CHANNEL_TABLE_LEN];
    uint8_t cache_table_count;
    uint32_t trans_type;
    uint32_t state;
    kiv_sema_t sema;
    kiv_mutex_t close_mutex;
    kiv_msgq_t recv_msgq;
    kiv_msgq_t send_msgq;
    uint8_t bound;
    uint8_t close_waiting;
    uint8_t close_state;
    uint32_t peer_flow_count;
    uint8_t local_congestion;
    uint8_t peer_congestion;
    uint16_t version;
    kiv_mutex_t api_mutex;
    uint8_t busy_ops;
    int32_t pacing_step;
    int32_t pacing_count;
    int32_t pacing_sum;
} kiv_channel_ctx;

// Incoming (1) or outgoing (0, counted as generated); waits at most KIV_LAYER_POST_WAIT_MS.
int32_t kiv_send_packet_to_net_layer(uint8_t *packet, uint16_t length, uint8_t incoming);
int32_t register_link_layer_node(void *node);
int32_t reconnect_link_layer_node(void *node);
int32_t send_msg_to_trans_layer(const kiv_layer_msg *msg, uint8_t size);
int32_t kiv_send_packet_to_trans_layer(uint8_t *packet, uint16_t length);
int32_t notify_link_disconnect_to_trans_layer(void);
int32_t kiv_send_congestion_msg_to_trans_layer(const kiv_congestion_info *info);

#endif  // KIV_QUEUE_H
