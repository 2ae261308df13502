// The pipeline stack's door to the operating system: tasks, queues, sleeps, the millisecond
// clock, semaphores, mutexes and memory, each forwarded to the link core and answered with a
// KIV result code. Also the result codes and the layer message every queue of the stack moves.
#ifndef KIV_SYS_H
#define KIV_SYS_H

#include <cstddef>
#include <cstdint>

#include "link/logger.h"

#define KIV_RET_SUCCESS 0
#define KIV_RET_FAILED (-10001)
#define KIV_RET_CRC_ERR (-10002)
#define KIV_RET_PARAM_ERR (-10003)
#define KIV_RET_NO_MEMORY (-10004)
#define KIV_RET_NOT_READY (-10005)
#define KIV_RET_SEND_ERR (-10006)
#define KIV_RET_RECV_ERR (-10007)
#define KIV_RET_TIMEOUT (-10008)
#define KIV_RET_BUSY (-10009)
#define KIV_RET_OCCUPIED (-10010)
#define KIV_RET_CLOSED (-10011)
#define KIV_RET_INVALID_HANDLE (-10013)
#define KIV_RET_IN_CLOSING (-10014)
#define KIV_RET_NOT_CONNECTED (-10015)
#define KIV_RET_CONN_RESET (-10017)
#define KIV_RET_ALREADY_BOUND (-10018)
#define KIV_RET_STATE_ERR (-10019)
#define KIV_RET_NOT_IMPLEMENTED (-10100)

// Waits in milliseconds: 0 does not wait, this one waits without limit.
#define KIV_WAIT_FOREVER 0xFFFFFFFFu

// Handles of the link core's tasks, queues, semaphores and mutexes, pointer-sized; 0 is none.
typedef uintptr_t kiv_task_t;
typedef uintptr_t kiv_msgq_t;
typedef uintptr_t kiv_sema_t;
typedef uintptr_t kiv_mutex_t;

typedef void *(*kiv_task_routine_t)(void *arg);

// One queue item. Filled zeroed on the sender's stack; the queue copies the bytes. A packet
// buffer named by `data` belongs to whoever takes the message.
typedef struct __attribute__((packed)) {
    uint32_t type;
    uintptr_t data;  // a pool buffer, a channel context, a link node, or 0
    uint16_t length;
    uint8_t spare[2];
} kiv_layer_msg;
static_assert(sizeof(kiv_layer_msg) == 8 + sizeof(uintptr_t), "layer message is packed");
static_assert(offsetof(kiv_layer_msg, data) == 4, "data follows the type");

#define KIV_LOG_MODULE "kiv"
#define KIV_LOG_E(tag, fmt, ...) ULKA_LOG_ERROR(KIV_LOG_MODULE, tag fmt, ##__VA_ARGS__)
#define KIV_LOG_W(tag, fmt, ...) ULKA_LOG_WARN(KIV_LOG_MODULE, tag fmt, ##__VA_ARGS__)
#define KIV_LOG_I(tag, fmt, ...) ULKA_LOG_INFO(KIV_LOG_MODULE, tag fmt, ##__VA_ARGS__)
#define KIV_LOG_D(tag, fmt, ...) ULKA_LOG_DEBUG(KIV_LOG_MODULE, tag fmt, ##__VA_ARGS__)

// The name is not used. Every task started here runs on the stack instance of its creator
// (kiv_stack.h), whose threads thus all see their own stack.
int32_t kiv_osal_task_create(const char *name, kiv_task_routine_t routine, void *arg, uint16_t stackSize,
                             kiv_task_t *task);
// There is no join: always KIV_RET_FAILED.
int32_t kiv_osal_task_join(kiv_task_t task);
// Asks the task to stop and waits for its routine to return (never cancels it).
int32_t kiv_osal_task_destroy(kiv_task_t task);

int32_t kiv_osal_msgq_create(const char *name, uint32_t size, kiv_msgq_t *msgq);
int32_t kiv_osal_msgq_destroy(kiv_msgq_t msgq);
int32_t kiv_osal_msgq_send(kiv_msgq_t msgq, const void *data, uint32_t length, uint32_t waitMs);
// *length: room in, bytes taken out.
int32_t kiv_osal_msgq_recv(kiv_msgq_t msgq, void *buffer, uint32_t *length, uint32_t waitMs);
int32_t kiv_osal_msgq_get_count(kiv_msgq_t msgq, uint32_t *count);

int32_t kiv_osal_msleep(uint32_t ms);
int32_t kiv_osal_get_time_ms(uint32_t *ms);

int32_t kiv_osal_sema_create(kiv_sema_t *sema, uint32_t initCount);
int32_t kiv_osal_sema_destroy(kiv_sema_t sema);
// A timed wait that ends without the semaphore answers KIV_RET_TIMEOUT. Polling loops time out
// all the time, so that line is written at most once a second, with the count it stands for.
int32_t kiv_osal_sema_wait(kiv_sema_t sema, uint32_t waitMs);
int32_t kiv_osal_sema_post(kiv_sema_t sema);

int32_t kiv_osal_mutex_create(kiv_mutex_t *mutex);
int32_t kiv_osal_mutex_lock(kiv_mutex_t mutex);
int32_t kiv_osal_mutex_unlock(kiv_mutex_t mutex);
int32_t kiv_osal_mutex_destroy(kiv_mutex_t mutex);

void *kiv_osal_malloc(uint32_t size);
void kiv_osal_free(void *block);

#endif  // KIV_SYS_H
