// The token bucket that paces a link node's outgoing bytes. Packets with tokens go to the send
// callback at once; the rest wait in a 1 MiB ring, in order, for the controller's thread,
// which refills and drains every 100 ms.
#ifndef KIV_FLOW_H
#define KIV_FLOW_H

#include <atomic>
#include <cstdint>

#include "kiv/internal/kiv_pool.h"
#include "kiv/kiv_sys.h"

typedef int32_t (*kiv_flow_send_cb)(const uint8_t *data, uint16_t length, uint16_t *sent);

typedef struct {
    float frequency;      // refills per second, at most 10
    float burst_factor;   // the bucket holds at most this many refills
    uint32_t bandwidth_limit;
    uint32_t buffer_size;
    kiv_flow_send_cb send_cb;
    uint16_t max_send_size;
} kiv_flow_ctrl_config;

typedef struct {
    float frequency;
    uint32_t tokens;
    float burst_factor;
    uint32_t bandwidth_limit;
    uint32_t offered_rate;  // bytes per second of the last period
    uint32_t sent_rate;
    uint8_t *storage;
    kiv_ringbuffer ring;
    kiv_mutex_t buffer_mutex;  // guards the ring and the sending
    kiv_flow_send_cb send_cb;
    uint16_t max_send_size;
    uint32_t offered_bytes;  // since the last period
    uint32_t sent_bytes;
    uint8_t busy;
    kiv_mutex_t state_mutex;  // guards the rest; set means the controller is set up
} kiv_flow_controller;

typedef struct {
    uint32_t bandwidth_limit;
    uint32_t offered_rate;
    uint32_t sent_rate;
    uint8_t busy;
} kiv_flow_ctrl_state;

// One slot per stack. Lock order: registry mutex, a controller's state mutex, its buffer mutex.
#define KIV_FLOW_CTRL_MAX 1u
typedef struct {
    kiv_flow_controller *list[KIV_FLOW_CTRL_MAX];  // s_flowControllerList
    kiv_mutex_t mutex;                             // s_flowControllerMutex
    kiv_task_t task;                               // s_flowControllerMTask
    std::atomic<uint32_t> task_run;                // cleared to stop the thread
    uint32_t work_step;                            // s_bremFlowCtrlWorkStep
    uint32_t process_step;                         // s_taskProcessStep
    uint8_t manual_steps;  // set before the set-up: no thread, the owner calls kiv_flow_ctrl_thread_pass
} kiv_flow_registry;

int32_t kiv_flow_ctrl_handler_init(kiv_flow_controller *fc, kiv_flow_ctrl_config config);
int32_t kiv_flow_ctrl_handler_deinit(kiv_flow_controller *fc);
// First in, first out: a packet goes to the callback at once only when nothing waits in the
// ring and the tokens cover it.
int32_t kiv_flow_ctrl_send_data(kiv_flow_controller *fc, const uint8_t *data, uint32_t length);
int32_t kiv_flow_ctrl_set_bandwidth_limit(kiv_flow_controller *fc, uint32_t limit);
int32_t kiv_flow_ctrl_get_state(kiv_flow_controller *fc, kiv_flow_ctrl_state *state);

// The thread's steps, also driven directly by tests.
int32_t kiv_flow_ctrl_flush_token(kiv_flow_controller *fc);
int32_t kiv_flow_ctrl_clear_buffer(kiv_flow_controller *fc);
int32_t kiv_flow_ctrl_cal_real_bandwidth(kiv_flow_controller *fc);
int32_t kiv_flow_ctrl_try_consume_token(kiv_flow_controller *fc, uint32_t n, uint8_t *ok);
// where: 1 back, 0 front.
int32_t kiv_flow_ctrl_try_put_data_to_buffer(kiv_flow_controller *fc, const uint8_t *data, uint32_t length,
                                             uint32_t *put, uint8_t where);
// The controller thread's work without its own thread, for tests that step time themselves.
void kiv_flow_ctrl_thread_pass(void);

#endif  // KIV_FLOW_H
