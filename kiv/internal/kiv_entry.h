// Start and stop of the pipeline stack over the USB bulk link. The link core reaches them through
// UlkaCommand_RegKivStack, which this library calls before its first pipeline starts the stack.
#ifndef KIV_ENTRY_H
#define KIV_ENTRY_H

#include "kiv/internal/kiv_link.h"
#include "kiv/kiv_sys.h"

// The bulk node's routes: the router, payload devices 0 to 2 and mobile devices 0 and 1.
#define KIV_BULK_ROUTE_COUNT 7u
extern const kiv_route_entry u2w7w_slv_route_tab[KIV_BULK_ROUTE_COUNT];

// Builds the stack of the calling thread bottom up; 0, or KIV_RET_FAILED when a stage failed
// (what was built stays until kiv_ulka_deinit). A missing link is no failure: the link layer
// keeps connecting.
int kiv_ulka_init(void);
// Always 0; safe after a start-up that stopped at any stage.
int kiv_ulka_deinit(void);

// The same start-up and shutdown over any link: the node's settings and operations. The USB
// bulk start-up above is one use; a test wire is another.
typedef struct {
    uint32_t peer_type;
    uint8_t peer_index;
    uint32_t local_type;
    uint8_t local_index;
    const kiv_link_ops *ops;  // null: the USB bulk node's
    void *owner;
    const kiv_route_entry *routes;
    uint8_t route_count;
    uint32_t settle_ms;  // the pause before the start-up returns
} kiv_stack_link;

int32_t kiv_stack_up(const kiv_stack_link *link);
int32_t kiv_stack_down(void);

#endif  // KIV_ENTRY_H
