// Start and stop of the pipeline stack over the USB bulk link. The link core reaches them through
// UlkaCommand_RegKivStack, which this library calls before its first pipeline starts the stack.
#ifndef KIV_ENTRY_H
#define KIV_ENTRY_H

#include "kiv_link.h"
#include "kiv_sys.h"

// The bulk node's routes: the router, payload devices 0 to 2 and mobile devices 0 and 1.
#define KIV_BULK_ROUTE_COUNT 7u
extern const kiv_route_entry u2w7w_slv_route_tab[KIV_BULK_ROUTE_COUNT];

// Builds the stack of the calling thread bottom up; 0, or KIV_RET_FAILED when a stage failed
// (what was built stays until kiv_ulka_deinit). A missing link is no failure: the link layer
// keeps connecting.
int kiv_ulka_init(void);
// Always 0; safe after a start-up that stopped at any stage.
int kiv_ulka_deinit(void);

#endif  // KIV_ENTRY_H
