/*
 * Brings the pipeline stack up and down over one link. kiv_stack_up creates the link node, then
 * the buffers, the net layer and the trans layer, and connects last. It undoes nothing on failure,
 * so kiv_stack_down must follow even a failed start. That call stops the layers' tasks before it
 * releases what they use, and gives up the buffers last.
 */
#include "kiv/internal/kiv_entry.h"

#include "kiv/internal/kiv_bulk_node.h"
#include "kiv/internal/kiv_packet.h"
#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/internal/kiv_trans.h"

#define TAG "KIV_ENTRY:"

// A const at namespace scope is local to its file in C++; the extern declaration in the header
// gives this table external linkage. Nodes keep a pointer to it.
const kiv_route_entry u2w7w_slv_route_tab[KIV_BULK_ROUTE_COUNT] = {
    {0, KIV_DEVICE_ROUTER, 1}, {0, KIV_DEVICE_ROUTER, 0}, {0, KIV_DEVICE_BREM, 0}, {0, KIV_DEVICE_BREM, 1},
    {0, KIV_DEVICE_BREM, 2},   {0, KIV_DEVICE_TOVA, 0},   {0, KIV_DEVICE_TOVA, 1},
};

int32_t kiv_stack_up(const kiv_stack_link *link) {
    kiv_link_node *node = nullptr;
    int32_t ret = kiv_link_layer_node_init(&node, 2, link->peer_type, link->peer_index, link->local_type,
                                           link->local_index);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "ulka init link node to slave failed,ret:%d", ret);
        return KIV_RET_FAILED;
    }
    if (link->ops == nullptr) {
        kiv_bulk_node_fill_ops(&node->ops);
    } else {
        node->ops = *link->ops;
    }
    // The operations are copied, but owner and routes are stored as pointers, so what they point
    // to must outlive the node.
    node->owner = link->owner;
    node->route_table = link->routes;
    node->route_count = link->route_count;
    // Stored before the remaining stages, so that kiv_stack_down finds the node when one of them
    // fails.
    kiv_stack_current()->entry_node.store(node);
    if (link->ops == nullptr && init_assemble_buffer() != KIV_RET_SUCCESS) {
        return KIV_RET_FAILED;
    }
    if ((ret = kiv_init_buffer()) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "init buffer failed,ret:%d", ret);
        return KIV_RET_FAILED;
    }
    if ((ret = kiv_net_layer_init(link->local_type, link->local_index)) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "ulka init net layer failed,ret:%d", ret);
        return KIV_RET_FAILED;
    }
    if ((ret = kiv_trans_layer_init()) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "trans layer init failed, ret = %d", ret);
        return KIV_RET_FAILED;
    }
    kiv_trans_layer_start();
    kiv_link_layer_connect(node);
    kiv_osal_msleep(link->settle_ms);
    return KIV_RET_SUCCESS;
}

int32_t kiv_stack_down(void) {
    kiv_stack *stack = kiv_stack_current();
    // Channels first: their waiters wake and their packets go back while the pool is there.
    kiv_trans_layer_stop_task();
    kiv_net_layer_stop_task();
    // A node that was not in the net layer's list (start-up stopped early, or between a
    // reconnection and its registration) is destroyed here.
    kiv_link_node *node = stack->entry_node.exchange(nullptr);
    if (node != nullptr && stack->link_node.load() == node) {
        kiv_link_layer_node_destroy(node);
    }
    kiv_net_layer_release_resource();
    kiv_trans_layer_release_resource();
    kiv_bulk_node_release();
    uint32_t whole = 0;
    uint32_t sub = 0;
    // Counted after both layers have released their resources and before the pool goes, so
    // anything left was never given back.
    kiv_pool_get_in_use(&whole, &sub);
    stack->pool_left_at_stop.store(whole + sub);
    if (whole + sub != 0) {
        KIV_LOG_E(TAG, "pool buffers still held at stop: %u whole, %u small", whole, sub);
    }
    kiv_deinit_buffer();
    destroy_assemble_buffer();
    return 0;
}

int kiv_ulka_init(void) {
    kiv_stack_link link;
    link.peer_type = KIV_DEVICE_ROUTER;
    link.peer_index = 1;
    link.local_type = KIV_DEVICE_ULKA;
    link.local_index = 0;
    link.ops = nullptr;
    link.owner = nullptr;
    link.routes = u2w7w_slv_route_tab;
    link.route_count = KIV_BULK_ROUTE_COUNT;
    // The caller is held for this one second after the connect call.
    link.settle_ms = 1000;
    return kiv_stack_up(&link);
}

int kiv_ulka_deinit(void) { return kiv_stack_down(); }
