/*
 * Moves link-layer packets over the USB bulk channel, using the state of the calling thread's
 * stack; the node argument goes unused, so a caller must be on the right stack. Outgoing packets
 * gather in one assembly buffer under a mutex and leave as a single bulk command. Incoming
 * commands reach kivRecvHandler, which copies what it accepts into ring slots for recv_bulk_data
 * to empty; a slot's full flag passes ownership between the two. The ring is built and the handler
 * registered by the connect operation, and kiv_bulk_node_release undoes both.
 */
#include "kiv/internal/kiv_bulk_node.h"

#include <cstring>

#include "kiv/internal/kiv_packet.h"
#include "kiv/internal/kiv_stack.h"
#include "link/internal/command.h"
#include "link/platform_tables.h"
#include "link/request.h"

#define TAG "KIV_ENTRY:"

namespace {

kiv_bulk_state &Bulk() { return kiv_stack_current()->bulk; }

// Takes the bulk command from the engine once the stack is gone; it must outlive the process's
// registrations, so it is never freed.
T_RecvCmdItem s_unboundCmdList[1] = {
    {0, 0, KIV_BULK_CMD_SET, KIV_BULK_CMD_ID, MASK_HOST_DEVICE_SET_ID, nullptr, nullptr}};

// Stops the handler from writing into the ring and waits for a write in progress to end.
void StopWriter(kiv_bulk_state &bulk) {
    // The handler raises in_handler and then reads accepting, while this side clears accepting and
    // then reads in_handler. With sequential consistency at least one side sees the other, so
    // after the loop no handler touches a slot until accepting is set again.
    bulk.accepting.store(0, std::memory_order_seq_cst);
    while (bulk.in_handler.load(std::memory_order_seq_cst) != 0) {
        UlkaOsal_TaskSleepMs(1);
    }
}

// The writer must be stopped first, since the handler copies into these buffers without testing
// for null. Slots without a buffer are passed over, so a half-built ring can be freed too.
void FreeSlots(kiv_bulk_state &bulk) {
    for (kiv_bulk_slot &slot : bulk.s_recvCtx.slots) {
        if (slot.buffer != nullptr) {
            UlkaOsal_Free(slot.buffer);
            slot.buffer = nullptr;
        }
        slot.length = 0;
        slot.full.store(0, std::memory_order_release);
    }
    bulk.s_recvCtx.write_index = 0;
    bulk.s_recvCtx.read_index = 0;
    bulk.s_recvCtx.offset = 0;
}

}  // namespace

// May be called again: an existing mutex and buffer are kept, and bytes still held are thrown
// away. If the allocation fails, the mutex stays for a later call or for destroy_assemble_buffer.
int32_t init_assemble_buffer(void) {
    kiv_bulk_state &bulk = Bulk();
    if (bulk.send_mutex == 0 && kiv_osal_mutex_create(&bulk.send_mutex) != KIV_RET_SUCCESS) {
        return KIV_RET_FAILED;
    }
    if (bulk.assemble_buf.buffer == nullptr) {
        bulk.assemble_buf.buffer = static_cast<uint8_t *>(kiv_osal_malloc(KIV_BULK_MAX_LEN));
        if (bulk.assemble_buf.buffer == nullptr) {
            KIV_LOG_E(TAG, "malloc send assemble buffer failed");
            return KIV_RET_FAILED;
        }
    }
    memset(bulk.assemble_buf.buffer, 0, KIV_BULK_MAX_LEN);
    bulk.assemble_buf.held = 0;
    return KIV_RET_SUCCESS;
}

int32_t destroy_assemble_buffer(void) {
    kiv_bulk_state &bulk = Bulk();
    // Taking the mutex lets a send in progress finish with the buffer before it is freed.
    if (bulk.send_mutex != 0) {
        kiv_osal_mutex_lock(bulk.send_mutex);
    }
    if (bulk.assemble_buf.buffer != nullptr) {
        kiv_osal_free(bulk.assemble_buf.buffer);
        bulk.assemble_buf.buffer = nullptr;
    }
    bulk.assemble_buf.held = 0;
    if (bulk.send_mutex != 0) {
        kiv_osal_mutex_unlock(bulk.send_mutex);
        kiv_osal_mutex_destroy(bulk.send_mutex);
        bulk.send_mutex = 0;
    }
    return KIV_RET_SUCCESS;
}

// Answers length for a packet that was merely stored as well as for one that was passed on. A
// length of 0 with flush set pushes out what is held and answers 0.
int32_t send_bulk_data(kiv_link_node *node, const uint8_t *data, uint16_t length, uint8_t flush) {
    (void)node;
    kiv_bulk_state &bulk = Bulk();
    if (bulk.send_mutex == 0 || kiv_osal_mutex_lock(bulk.send_mutex) != KIV_RET_SUCCESS) {
        return KIV_RET_NOT_READY;
    }
    int32_t result = length;
    kiv_assemble_buf &buf = bulk.assemble_buf;
    // A short packet is padded with zeros to a full slot, so the packet after it starts at a fixed
    // offset; a longer one takes just its own length.
    uint32_t slot = length < KIV_PACKET_SLOT_LEN ? KIV_PACKET_SLOT_LEN : length;
    if (buf.buffer == nullptr || (length != 0 && data == nullptr) || buf.held + slot > KIV_BULK_MAX_LEN) {
        // At most one short packet waits when a call comes, so only a caller outside the link
        // layer's rules gets here.
        result = KIV_RET_PARAM_ERR;
    } else {
        if (length != 0) {
            memcpy(buf.buffer + buf.held, data, length);
            memset(buf.buffer + buf.held + length, 0, slot - length);
            buf.held += slot;
        }
        if (length == 0 && buf.held == 0) {
            result = 0;
        } else if (flush == 0 && buf.held <= KIV_PACKET_SLOT_LEN) {
            // Waits for the next packet or the flush.
        } else {
            KIV_LOG_E(TAG, "start send bulk data, len = %d, err_cnt = %d", buf.held, bulk.err_count);
            T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_USB_BULK_LIVEVIEW, 0, 0, KIV_BULK_CMD_SET, KIV_BULK_CMD_ID,
                                              buf.held, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
            if (UlkaCommand_BigDataSend(&info, buf.buffer) != ULKA_STAT_OK) {
                KIV_LOG_E(TAG, "send bulk data failed");
                // A failed send is counted and the buffer is emptied just the same, so nothing is
                // sent again from here and the result stays length.
                bulk.err_count++;
            }
            memset(buf.buffer, 0, KIV_BULK_MAX_LEN);
            buf.held = 0;
        }
    }
    kiv_osal_mutex_unlock(bulk.send_mutex);
    return result;
}

E_UlkaStat kivRecvHandler(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData) {
    (void)cmdHandle;
    if (cmdInfo == nullptr || userData == nullptr) {
        return ULKA_STAT_ERR;
    }
    // The call may come on a thread outside this stack, so the stack given at registration is
    // entered before Bulk() looks up the state.
    KivStackScope scope(static_cast<kiv_stack *>(userData));
    kiv_bulk_state &bulk = Bulk();
    if (cmdInfo->dataLen > KIV_BULK_MAX_LEN) {
        KIV_LOG_E(TAG, "recv data is too large");
        return ULKA_STAT_ERR;
    }
    if (cmdInfo->dataLen != 0 && cmdData == nullptr) {
        return ULKA_STAT_ERR;
    }
    // Set before accepting is read, the order StopWriter relies on. Each return below has to clear
    // it again, or StopWriter would wait for ever.
    bulk.in_handler.store(1, std::memory_order_seq_cst);
    if (bulk.accepting.load(std::memory_order_seq_cst) == 0) {
        bulk.in_handler.store(0, std::memory_order_seq_cst);
        return ULKA_STAT_ERR;
    }
    kiv_bulk_recv_ctx &ctx = bulk.s_recvCtx;
    kiv_bulk_slot &slot = ctx.slots[ctx.write_index];
    int sleeps = 0;
    while (slot.full.load(std::memory_order_acquire) != 0) {
        // After five sleeps of 4 ms, about 20 ms, the new command is refused and the unread slots
        // stay as they are.
        if (sleeps == 5) {
            KIV_LOG_E(TAG, "can't get buffer to write data, length %d", cmdInfo->dataLen);
            bulk.in_handler.store(0, std::memory_order_seq_cst);
            return ULKA_STAT_ERR;
        }
        UlkaOsal_TaskSleepMs(4);
        sleeps++;
    }
    memcpy(slot.buffer, cmdData, cmdInfo->dataLen);
    slot.length = cmdInfo->dataLen;
    // Stored after the data and the length, so a reader that sees the flag with acquire also sees
    // both.
    slot.full.store(1, std::memory_order_release);
    ctx.write_index = (ctx.write_index + 1) % KIV_BULK_SLOT_COUNT;
    bulk.in_handler.store(0, std::memory_order_seq_cst);
    return ULKA_STAT_OK;
}

// Hands out bytes of one slot per call and keeps the rest. With 1,000 bytes in the slot and a
// length of 600, the first call returns 600 and leaves offset 600 and length 400; the second
// returns 400, frees the slot and moves read_index on. With no data, 50 sleeps of 4 ms pass before
// it answers 0.
int32_t recv_bulk_data(kiv_link_node *node, uint8_t *buffer, uint16_t length) {
    (void)node;
    kiv_bulk_state &bulk = Bulk();
    kiv_bulk_recv_ctx &ctx = bulk.s_recvCtx;
    if (buffer == nullptr) {
        return KIV_RET_PARAM_ERR;
    }
    kiv_bulk_slot &slot = ctx.slots[ctx.read_index];
    int sleeps = 0;
    while (slot.full.load(std::memory_order_acquire) == 0) {
        if (sleeps == 50) {
            return 0;
        }
        UlkaOsal_TaskSleepMs(4);
        sleeps++;
    }
    uint32_t n = slot.length < length ? slot.length : length;
    memcpy(buffer, slot.buffer + ctx.offset, n);
    slot.length -= n;
    ctx.offset = slot.length == 0 ? 0 : ctx.offset + n;
    if (slot.length == 0) {
        ctx.offset = 0;
        // Once this flag is cleared the handler may overwrite the slot, so length and offset are
        // settled first.
        slot.full.store(0, std::memory_order_release);
        ctx.read_index = (ctx.read_index + 1) % KIV_BULK_SLOT_COUNT;
    }
    return static_cast<int32_t>(n);
}

int32_t ulka_create_w7w_slave_connection(kiv_link_node *node) {
    (void)node;
    kiv_stack *stack = kiv_stack_current();
    kiv_bulk_state &bulk = stack->bulk;
    // The ring is reset with no writer inside and its old buffers are reused, never leaked.
    StopWriter(bulk);
    kiv_bulk_recv_ctx &ctx = bulk.s_recvCtx;
    ctx.write_index = 0;
    ctx.read_index = 0;
    ctx.offset = 0;
    for (kiv_bulk_slot &slot : ctx.slots) {
        slot.full.store(0, std::memory_order_relaxed);
        slot.length = 0;
        if (slot.buffer == nullptr) {
            slot.buffer = static_cast<uint8_t *>(UlkaOsal_Malloc(KIV_BULK_MAX_LEN));
            if (slot.buffer == nullptr) {
                FreeSlots(bulk);
                return KIV_RET_FAILED;
            }
        }
        memset(slot.buffer, 0, KIV_BULK_MAX_LEN);
    }
    bulk.s_bulkCmdList[0] = {0, 0, KIV_BULK_CMD_SET, KIV_BULK_CMD_ID, MASK_HOST_DEVICE_SET_ID, stack, kivRecvHandler};
    T_RecvCmdHandle handle;
    handle.cmdList = bulk.s_bulkCmdList;
    handle.protoType = PROTOCOL_USBMC;
    handle.cmdCount = 1;
    E_UlkaStat stat = UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &handle);
    if (stat != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "register cmd handler failed, ret = %d\n", stat);
        return KIV_RET_FAILED;
    }
    bulk.registered = 1;
    // Set last, because from here on the handler writes into the slots. If the registration fails,
    // accepting stays 0 and the buffers wait for the next connect or the release.
    bulk.accepting.store(1, std::memory_order_seq_cst);
    return KIV_RET_SUCCESS;
}

int32_t kiv_bulk_node_release(void) {
    kiv_bulk_state &bulk = Bulk();
    StopWriter(bulk);
    if (bulk.registered) {
        T_RecvCmdHandle handle;
        // Replaces the entry that carries this stack as user data. If that fails, registered stays
        // 1 and another release tries again.
        handle.cmdList = s_unboundCmdList;
        handle.protoType = PROTOCOL_USBMC;
        handle.cmdCount = 1;
        if (UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &handle) == ULKA_STAT_OK) {
            bulk.registered = 0;
        }
    }
    FreeSlots(bulk);
    return KIV_RET_SUCCESS;
}

int32_t bulk_close(kiv_link_node *node) {
    (void)node;
    return KIV_RET_SUCCESS;
}

int32_t bulk_get_link_bandwidth(kiv_link_node *node, uint32_t *bandwidth) {
    (void)node;
    if (bandwidth == nullptr) {
        return KIV_RET_PARAM_ERR;
    }
    *bandwidth = KIV_BULK_BANDWIDTH;
    return KIV_RET_SUCCESS;
}

int32_t ulka_check_liveview_usb_connection(void) {
    return UlkaCommand_CheckLiveViewChannel() == ULKA_STAT_OK ? KIV_RET_SUCCESS : KIV_RET_FAILED;
}

int32_t ulka_notify_slave(void) {
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_USB_ACM, ULKA_COMMAND_ULKA_DEVICE_ID, KIV_NOTIFY_RECEIVER,
                                      KIV_NOTIFY_CMD_SET, KIV_NOTIFY_CMD_ID, 1, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    const uint8_t data = 0;
    T_CmdInfo ack;
    static thread_local uint8_t ackData[ULKA_CMD_DATA_MAX];
    E_UlkaStat stat = UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, &data, &ack, ackData, 2000, 3);
    if (stat == ULKA_STAT_ERR_TIMEOUT) {
        KIV_LOG_E(TAG, "timeout, no ack receive!\n");
    }
    return stat == ULKA_STAT_OK ? KIV_RET_SUCCESS : KIV_RET_FAILED;
}

int32_t kiv_check_hardware_status(kiv_link_node *node) {
    (void)node;
    // The local channel is checked first, so no notice goes out when it is down.
    if (ulka_check_liveview_usb_connection() != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "connection check failed");
        return KIV_RET_FAILED;
    }
    if (ulka_notify_slave() != KIV_RET_SUCCESS) {
        return KIV_RET_FAILED;
    }
    return KIV_RET_SUCCESS;
}

void kiv_bulk_node_fill_ops(kiv_link_ops *ops) {
    ops->send = send_bulk_data;
    ops->recv = recv_bulk_data;
    ops->check_hw = kiv_check_hardware_status;
    ops->connect = ulka_create_w7w_slave_connection;
    ops->close = bulk_close;
    // This node has no shutdown operation. kiv_bulk_node_release is not in the table either and
    // has to be called directly.
    ops->shutdown = nullptr;
    ops->get_bandwidth = bulk_get_link_bandwidth;
}
