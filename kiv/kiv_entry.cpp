#include "kiv_entry.h"

#include "kiv_bulk_node.h"
#include "kiv_packet.h"
#include "kiv_net.h"
#include "kiv_pool.h"
#include "kiv_stack.h"

#define TAG "KIV_ENTRY:"

const kiv_route_entry u2w7w_slv_route_tab[KIV_BULK_ROUTE_COUNT] = {
    {0, KIV_DEVICE_ROUTER, 1}, {0, KIV_DEVICE_ROUTER, 0}, {0, KIV_DEVICE_BREM, 0}, {0, KIV_DEVICE_BREM, 1},
    {0, KIV_DEVICE_BREM, 2},   {0, KIV_DEVICE_TOVA, 0},   {0, KIV_DEVICE_TOVA, 1},
};

int kiv_ulka_init(void) {
    kiv_link_node *node = nullptr;
    int32_t ret = kiv_link_layer_node_init(&node, 2, KIV_DEVICE_ROUTER, 1, KIV_DEVICE_ULKA, 0);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "ulka init link node to slave failed,ret:%d", ret);
        return KIV_RET_FAILED;
    }
    kiv_bulk_node_fill_ops(&node->ops);
    node->route_table = u2w7w_slv_route_tab;
    node->route_count = KIV_BULK_ROUTE_COUNT;
    kiv_stack_current()->entry_node.store(node);
    if (init_assemble_buffer() != KIV_RET_SUCCESS) {
        return KIV_RET_FAILED;
    }
    if ((ret = kiv_init_buffer()) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "init buffer failed,ret:%d", ret);
        return KIV_RET_FAILED;
    }
    if ((ret = kiv_net_layer_init(KIV_DEVICE_ULKA, 0)) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "ulka init net layer failed,ret:%d", ret);
        return KIV_RET_FAILED;
    }
    // The trans layer starts here, between the net layer and the connect.
    kiv_link_layer_connect(node);
    kiv_osal_msleep(1000);
    return KIV_RET_SUCCESS;
}

int kiv_ulka_deinit(void) {
    kiv_stack *stack = kiv_stack_current();
    // The trans layer stops here, before the net layer.
    kiv_net_layer_stop_task();
    // A node that was not in the net layer's list (start-up stopped early, or between a
    // reconnection and its registration) is destroyed here.
    kiv_link_node *node = stack->entry_node.exchange(nullptr);
    if (node != nullptr && stack->link_node.load() == node) {
        kiv_link_layer_node_destroy(node);
    }
    kiv_net_layer_release_resource();
    // The trans layer releases its resources here.
    kiv_bulk_node_release();
    uint32_t whole = 0;
    uint32_t sub = 0;
    kiv_pool_get_in_use(&whole, &sub);
    stack->pool_left_at_stop.store(whole + sub);
    if (whole + sub != 0) {
        KIV_LOG_E(TAG, "pool buffers still held at stop: %u whole, %u small", whole, sub);
    }
    kiv_deinit_buffer();
    destroy_assemble_buffer();
    return 0;
}
