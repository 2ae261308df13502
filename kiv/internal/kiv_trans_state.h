// The trans layer's record. Its queue is here from the start because the posting operations
// below it (kiv_queue.cpp) need the handle; the trans layer adds the rest of its fields.
#ifndef KIV_TRANS_STATE_H
#define KIV_TRANS_STATE_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kiv/kiv_sys.h"

struct kiv_channel_ctx;

typedef struct {
    std::atomic<kiv_msgq_t> msgq;  // "kiv trans layer msgq"; 0 while the layer is down
    kiv_msgq_t own_msgq;           // the queue this layer made, the only one it destroys
    kiv_task_t main_task;
    kiv_task_t flow_ctrl_task;
    kiv_sema_t start_sema;
    kiv_mutex_t channel_mutex;  // registration requests take turns
    kiv_sema_t channel_sema;
    std::atomic<uint32_t> channel_result;
    // Registration requests are numbered so that an answer that comes after its requester
    // gave up is never taken for the answer to the next request.
    uint32_t channel_req_seq;                  // under channel_mutex
    std::atomic<uint32_t> channel_answer_seq;  // written by the main thread
    struct kiv_channel_ctx *channel_list;      // under list_mutex
    // Held by the main thread while it handles a message, by a stop while it walks the list,
    // and by a destroy that takes its channel out once the main thread no longer answers. It
    // lives as long as the stack, so a destroy that comes after a stop never meets it gone.
    // Lock order: channel_mutex, list_mutex, a channel's close_mutex or api_mutex.
    std::mutex list_mutex;
    std::atomic<uint32_t> main_task_state;
    std::atomic<uint32_t> flow_ctrl_task_state;
    std::atomic<uint8_t> started;  // the main thread has left its start wait
    uint32_t generation;  // one more at every init (under list_mutex): channels of an earlier run are orphans
} kiv_trans_layer_state;

#endif  // KIV_TRANS_STATE_H
