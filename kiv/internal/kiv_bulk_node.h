// The link node over the aircraft's USB bulk link: batches of packets leave as the data of one
// bulk command {0x66, 0x01} (at most 61,440 bytes); received bulk commands wait in a ring of
// eight slots for the link layer's receive thread. The ready notice {0x49, 0x30} on the USB ACM
// line tells the router that this side is there.
#ifndef KIV_BULK_NODE_H
#define KIV_BULK_NODE_H

#include <atomic>
#include <cstdint>

#include "kiv/internal/kiv_link.h"
#include "kiv/kiv_sys.h"
#include "link/ulka_types.h"

#define KIV_BULK_CMD_SET 0x66u
#define KIV_BULK_CMD_ID 0x01u
#define KIV_BULK_MAX_LEN 61440u
#define KIV_BULK_SLOT_COUNT 8u
#define KIV_NOTIFY_CMD_SET 0x49u
#define KIV_NOTIFY_CMD_ID 0x30u
#define KIV_NOTIFY_RECEIVER 7u
#define KIV_BULK_BANDWIDTH 3000000u

typedef struct {
    std::atomic<uint8_t> full;  // set last by the writer, cleared last by the reader
    uint8_t *buffer;
    uint32_t length;
} kiv_bulk_slot;

typedef struct {
    kiv_bulk_slot slots[KIV_BULK_SLOT_COUNT];
    uint32_t write_index;  // the handler's
    uint32_t read_index;   // the receive operation's
    uint32_t offset;       // read position in the current slot
} kiv_bulk_recv_ctx;

typedef struct {
    uint8_t *buffer;  // KIV_BULK_MAX_LEN bytes
    uint32_t held;
} kiv_assemble_buf;

typedef struct {
    kiv_assemble_buf assemble_buf;
    kiv_mutex_t send_mutex;  // one send at a time: the send thread and the flow controller's
    uint32_t err_count;
    kiv_bulk_recv_ctx s_recvCtx;
    // The handler only writes while this is 1; connect and shutdown clear it first and wait for
    // a write in progress to end, so the ring is never reset under a writer.
    std::atomic<uint8_t> accepting;
    std::atomic<uint8_t> in_handler;
    T_RecvCmdItem s_bulkCmdList[1];
    uint8_t registered;
} kiv_bulk_state;

int32_t send_bulk_data(kiv_link_node *node, const uint8_t *data, uint16_t length, uint8_t flush);
int32_t recv_bulk_data(kiv_link_node *node, uint8_t *buffer, uint16_t length);
int32_t kiv_check_hardware_status(kiv_link_node *node);
int32_t ulka_create_w7w_slave_connection(kiv_link_node *node);
int32_t bulk_close(kiv_link_node *node);
int32_t bulk_get_link_bandwidth(kiv_link_node *node, uint32_t *bandwidth);
E_UlkaStat kivRecvHandler(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData);
int32_t ulka_notify_slave(void);
int32_t ulka_check_liveview_usb_connection(void);
int32_t init_assemble_buffer(void);
int32_t destroy_assemble_buffer(void);
// Stops the handler from writing, unbinds it from the command engine and frees the ring.
int32_t kiv_bulk_node_release(void);
// The operations table of the bulk node.
void kiv_bulk_node_fill_ops(kiv_link_ops *ops);

#endif  // KIV_BULK_NODE_H
