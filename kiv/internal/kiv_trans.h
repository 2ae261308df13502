// The trans layer: the table of the stack's channels and their handshakes (bind, connect,
// accept, close in four steps, reset), the per-packet state machine for packets addressed to
// this device, and the flow-control and congestion reports between the two ends of every
// connected channel. One main thread owns the table; everyone else posts to its queue.
#ifndef KIV_TRANS_H
#define KIV_TRANS_H

#include <atomic>
#include <cstdint>

#include "kiv/internal/kiv_packet.h"
#include "kiv/kiv_queue.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/kiv_sys.h"

#define KIV_TRANS_TAG "KIV_TRANS:"

// Answers of the main thread to a registration request.
#define KIV_TRANS_CHANNEL_ADDED 16u
#define KIV_TRANS_CHANNEL_EXISTS 17u
#define KIV_TRANS_CHANNEL_REMOVED 18u
#define KIV_TRANS_CHANNEL_MISSING 19u

// A transfer that can no longer keep its numbering in step with the peer asks the main thread
// to reset the channel: the peer hears a RESET and both ends see the channel closed.
#define KIV_TRANS_MSG_ABORT 22u

// Notice posted to a channel's queues when it is disconnected.
#define KIV_CHANNEL_MSG_PACKET 1u
#define KIV_CHANNEL_MSG_DISCONNECTED 14u

// Posts into a channel's queues wait at most this long.
#define KIV_CHANNEL_POST_WAIT_MS 200u

// Handshake packets that a lost packet would otherwise leave unanswered for ever are sent
// again from the flow-control tick: CONNECT, CONNECT-ACK and CLOSE.
#define KIV_TRANS_RETX_INTERVAL_MS 300u
#define KIV_TRANS_RETX_CONNECT_LIMIT 10u
#define KIV_TRANS_RETX_ACCEPT_LIMIT 30u
#define KIV_TRANS_RETX_CLOSE_LIMIT 10u

#define KIV_FLOW_REPORT_MIN 21u
#define KIV_FLOW_REPORT_MAX 2047u
// Longest pause a legacy writer takes for a busy reader (the reader gives up after 1.8 s).
#define KIV_LEGACY_PACING_MAX_MS 1000u

// The channel record: the context every layer knows, followed by the upper half's own
// bookkeeping. A context pointer is the record's address.
typedef struct kiv_channel_rec {
    kiv_channel_ctx ctx;
    kiv_stack *stack;     // the stack the channel was created on
    uint32_t generation;  // the trans layer's generation it was registered with
    // Requests of the API thread are numbered; the main thread records which request a post
    // of `sema` answers, and in which step (1 first answer, 2 end of a close).
    std::atomic<uint32_t> req_seq;
    std::atomic<uint32_t> pending_req;  // the main thread's: request still to be answered
    std::atomic<uint32_t> answer_req;
    std::atomic<uint32_t> answer_step;
    // The main thread's own.
    // Request fields the API thread fills before it posts: the id a bind asks for, the peer a
    // connect goes to, the out channel an accept hands over.
    uint16_t bind_req_id;
    uint32_t req_peer_type;
    uint8_t req_peer_index;
    uint16_t req_peer_channel;
    struct kiv_channel_ctx *req_out_channel;
    uint8_t peer_known;    // the peer's device and channel are recorded
    uint8_t close_acked;  // our CLOSE has been answered
    uint8_t retx_count;
    uint32_t retx_last_ms;
    uint32_t last_flow_report;  // the count we last told the peer
    // The reader's own: the last read ended inside a message (its buffer was full), and the
    // held bytes in left_data end a message.
    uint8_t recv_mid_message;
    uint8_t left_ends_message;
    // Set once a transfer has asked for the channel to be reset; later calls see it closed.
    std::atomic<uint8_t> aborted;
} kiv_channel_rec;

static inline kiv_channel_rec *kiv_rec(kiv_channel_ctx *ctx) { return reinterpret_cast<kiv_channel_rec *>(ctx); }

// Fields that one thread writes and others read without a lock are read and written whole.
template <typename T>
static inline T kiv_load(const T *field) {
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}
template <typename T>
static inline void kiv_store(T *field, T value) {
    __atomic_store_n(field, value, __ATOMIC_RELEASE);
}

int32_t kiv_trans_layer_init(void);
int32_t kiv_trans_layer_start(void);
// Wakes every channel (as a lost link does), stops both threads and gives every packet that
// waits in a channel queue back to the pool.
int32_t kiv_trans_layer_stop_task(void);
int32_t kiv_trans_layer_release_resource(void);

int32_t add_trans_channel_node(kiv_channel_ctx *channel);
int32_t find_and_remove_trans_channel_node(kiv_channel_ctx *channel);

// The main thread's operations, callable from a test that drives the layer without threads.
void kiv_trans_layer_handle_msg(const kiv_layer_msg *msg, uint32_t size);
int32_t add_trans_channel_process(kiv_channel_ctx *channel, uint16_t req);
int32_t remove_trans_channel_process(kiv_channel_ctx *channel, uint16_t req);
int32_t bind_channel_process(kiv_channel_ctx *channel, uint16_t req);
int32_t connect_process(kiv_channel_ctx *channel, uint16_t req);
int32_t accept_process(kiv_channel_ctx *channel, uint16_t req);
int32_t disconnect_process(kiv_channel_ctx *channel, uint16_t req);
int32_t link_disconnect_process(void);
int32_t packet_in_process(const kiv_layer_msg *msg, uint32_t size);
kiv_channel_ctx *search_trans_channel(kiv_channel_ctx *channel);
kiv_channel_ctx *search_trans_channel_by_id(uint16_t id);

int32_t send_nodata_packet(uint8_t dstType, uint8_t dstIndex, uint16_t dstChannel, uint16_t srcChannel, uint16_t type);

// Flow and congestion reports (main thread) and the writer's pacing.
int32_t congestion_channel_process(const kiv_congestion_info *info);
int32_t flowctrl_channel_process(void);
int32_t send_flow_ctrl_msg(uint8_t dstType, uint8_t dstIndex, uint16_t dstChannel, uint16_t srcChannel,
                           uint16_t type, uint32_t count);
int32_t send_congestion_ctrl_msg(uint8_t dstType, uint8_t dstIndex, uint16_t dstChannel, uint16_t srcChannel,
                                 uint16_t type, const kiv_congestion_info *info);
void *kiv_trans_layer_flow_ctrl_thread(void *arg);
int32_t kiv_write_flow_ctrl_process(kiv_channel_ctx *channel);
// A flow-control or congestion packet of `length` bytes for a connected channel.
int32_t kiv_trans_report_in(kiv_channel_ctx *channel, const uint8_t *packet, uint32_t length,
                            const kiv_packet_header *header);
// The handshake packets due again, once per flow-control tick.
void kiv_trans_retransmit_process(void);

// Posts `msg` for `channel` and remembers the request number in the message; used by the API.
// Removes the channel and waits up to waitMs for the answer, so its record may be freed.
int32_t kiv_trans_remove_channel_sure(kiv_channel_ctx *channel, uint32_t waitMs);
// Takes the channel out of the list itself, for when the main thread no longer answers.
void kiv_trans_forget_channel(kiv_channel_ctx *channel);
// Asks the main thread to reset the channel (KIV_TRANS_MSG_ABORT).
int32_t kiv_trans_post_abort(kiv_channel_ctx *channel);
int32_t kiv_trans_post_request(kiv_channel_ctx *channel, uint32_t type, uint32_t *req);
// Waits until the main thread has answered request `req` in step `step`, at most `waitMs`
// (KIV_WAIT_FOREVER: no limit); posts for older requests are passed over.
int32_t kiv_trans_wait_answer(kiv_channel_ctx *channel, uint32_t req, uint32_t step, uint32_t waitMs);

#endif  // KIV_TRANS_H
