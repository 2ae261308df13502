// One pipeline stack's state. The layers' free functions act on the stack of the calling
// thread: every thread started by a stack runs on that stack; any other thread uses the
// default instance unless it enters another one with KivStackScope (tests run two stacks that
// talk to each other in one process this way).
//
// What lives where:
//   pool        buffer pool of kiv_pool.cpp (the one of `virt_pool`)
//   flow        flow-controller registry, thread and step counters of kiv_flow.cpp
//   link_node   the node whose flow controller sends through the callback (`s_linkLayerNode`)
//   entry_node  the bulk node of kiv_entry.cpp, until kiv_ulka_deinit
//   bulk        the USB bulk node of kiv_bulk_node.cpp: assembly buffer, receive ring, handler
//   net         the net layer's record (`s_kiv_net_layer`) of kiv_net.cpp
//   net_filter  the net layer's average filter, kept across restarts
//   counters    the packet counters of kiv_queue.h
//   trans       the trans layer's record (kiv_trans_state.h: the upper half adds its fields there)
//   channel_id  the channel API's counter of channel ids
//   upper half: add further per-stack records as members below, one per unit; a stack starts
//   zeroed (value-initialised) and each layer's init clears its own record.
#ifndef KIV_STACK_H
#define KIV_STACK_H

#include <atomic>
#include <cstdint>

#include "kiv/internal/kiv_bulk_node.h"
#include "kiv/internal/kiv_flow.h"
#include "kiv/internal/kiv_link.h"
#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/kiv_queue.h"
#include "kiv/internal/kiv_trans_state.h"

typedef struct kiv_stack {
    std::atomic<kiv_buffer_pool *> pool;
    kiv_flow_registry flow;
    std::atomic<kiv_link_node *> link_node;
    std::atomic<kiv_link_node *> entry_node;  // the bulk node kiv_ulka_init made
    kiv_bulk_state bulk;
    kiv_net_layer_state net;
    kiv_net_avg_filter net_filter;
    kiv_packet_counters counters;
    kiv_trans_layer_state trans;
    std::atomic<uint16_t> channel_id;
    std::atomic<uint8_t> last_node_id;  // names of link nodes, see kiv_link_node.net_id
    // Pool buffers still held when the last shutdown had stopped every thread; 0 is sound.
    std::atomic<uint32_t> pool_left_at_stop;
} kiv_stack;

// The process's stack, used by the link core's start-up and by every thread outside a stack.
kiv_stack *kiv_stack_default(void);
// The stack of the calling thread.
kiv_stack *kiv_stack_current(void);
// A stack of its own for tests; zeroed like the default one. Free it only after its threads
// have stopped.
kiv_stack *kiv_stack_create(void);
void kiv_stack_free(kiv_stack *stack);

// Makes `stack` the calling thread's (null: the default); answers the one it had.
kiv_stack *kiv_stack_enter(kiv_stack *stack);

// Runs the calling thread on `stack` until the scope ends.
class KivStackScope {
public:
    explicit KivStackScope(kiv_stack *stack);
    ~KivStackScope();
    KivStackScope(const KivStackScope &) = delete;
    KivStackScope &operator=(const KivStackScope &) = delete;

private:
    kiv_stack *m_previous;
};

#endif  // KIV_STACK_H
