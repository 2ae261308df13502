// The trans layer's record. Its queue is here from the start because the posting operations
// below it (kiv_queue.cpp) need the handle; the trans layer adds the rest of its fields.
#ifndef KIV_TRANS_STATE_H
#define KIV_TRANS_STATE_H

#include <atomic>

#include "kiv_sys.h"

typedef struct {
    std::atomic<kiv_msgq_t> msgq;  // "kiv trans layer msgq"; 0 while the layer is down
} kiv_trans_layer_state;

#endif  // KIV_TRANS_STATE_H
