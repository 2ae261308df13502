/*
 * A bounded byte queue between threads, kept in a power-of-two ring that shares one allocation
 * with its control block. Senders take sendMutex and move only the in index; receivers take
 * recvMutex and move only out, so one of each can work at the same time. Each side posts the
 * other's semaphore after moving its index. A woken thread looks at the ring again, since the
 * semaphores only say that something changed. Close wakes the waiters, and Destroy comes after
 * every user has left.
 */
#include "link/internal/msg_queue.h"

#include <cstring>
#include <new>

#include "link/logger.h"

static const char *const kModule = "util";

// Picks the smallest power of two above size, so that masking can replace a modulo and one byte
// can stay unused: 100 gives 128, and 128 gives 256. From 0x80000000 up the loop stops at a ring
// that is not larger than size, which Create rejects.
static uint32_t RingSizeFor(uint32_t size) {
    uint32_t ring = 1;
    while (ring <= size && ring < 0x80000000u) {
        ring <<= 1;
    }
    return ring;
}

// Unsigned subtraction and the mask handle an in index that has wrapped: with a ring of 128, in =
// 4 and out = 125 give 7. Equal indexes mean empty, which is why Send never fills the last byte.
static uint32_t Queued(const T_Msgq *q, uint32_t in, uint32_t out) { return (in - out) & (q->ringSize - 1); }

// Undoes a partly finished Create. A handle that was not created must be null here, or it would be
// destroyed without existing. The object was built by placement new, so its destructor runs by
// hand before the block is freed.
static void ReleaseParts(T_Msgq *q) {
    if (q->recvSem != nullptr) UlkaOsal_SemaphoreDestroy(q->recvSem);
    if (q->sendSem != nullptr) UlkaOsal_SemaphoreDestroy(q->sendSem);
    if (q->recvMutex != nullptr) UlkaOsal_MutexDestroy(q->recvMutex);
    if (q->sendMutex != nullptr) UlkaOsal_MutexDestroy(q->sendMutex);
    q->~T_Msgq();
    UlkaOsal_Free(q);
}

E_UlkaStat UlkaMsgq_Create(const T_MsgqConfig *config, T_Msgq **msgq) {
    if (config == nullptr || msgq == nullptr) {
        ULKA_LOG_ERROR(kModule, "message queue param error");
        return ULKA_STAT_ERR_PARAM;
    }
    uint32_t ringSize = RingSizeFor(config->size);
    // The first test catches sizes with no larger 32-bit power of two; the second keeps the sum
    // passed to Malloc from wrapping.
    if (ringSize <= config->size || ringSize > 0xFFFFFFFFu - sizeof(T_Msgq)) {
        ULKA_LOG_ERROR(kModule, "message queue param error");
        return ULKA_STAT_ERR_PARAM;
    }
    void *block = UlkaOsal_Malloc(static_cast<uint32_t>(sizeof(T_Msgq)) + ringSize);
    if (block == nullptr) {
        ULKA_LOG_ERROR(kModule, "msgqueue malloc error");
        return ULKA_STAT_ERR_ALLOC;
    }
    T_Msgq *q = new (block) T_Msgq();
    q->name = config->name;
    q->size = config->size;
    q->ringSize = ringSize;
    q->ring = static_cast<uint8_t *>(block) + sizeof(T_Msgq);

    const char *failure = nullptr;
    if (UlkaOsal_MutexCreate(&q->sendMutex) != ULKA_STAT_OK) {
        // Cleared in case the failed call wrote something to the handle, since ReleaseParts
        // destroys whatever is not null.
        q->sendMutex = nullptr;
        failure = "send mutex create failed";
    } else if (UlkaOsal_MutexCreate(&q->recvMutex) != ULKA_STAT_OK) {
        q->recvMutex = nullptr;
        failure = "recv mutex create failed";
    } else if (UlkaOsal_SemaphoreCreate(&q->sendSem, 0) != ULKA_STAT_OK) {
        q->sendSem = nullptr;
        failure = "send semaphore create failed";
    } else if (UlkaOsal_SemaphoreCreate(&q->recvSem, 0) != ULKA_STAT_OK) {
        q->recvSem = nullptr;
        failure = "recv semaphore create failed";
    }
    if (failure != nullptr) {
        ULKA_LOG_ERROR(kModule, "%s", failure);
        ReleaseParts(q);
        return ULKA_STAT_ERR;
    }
    *msgq = q;
    return ULKA_STAT_OK;
}

// No thread may still be inside Send or Recv, as the control block and the ring go away together.
E_UlkaStat UlkaMsgq_Destroy(T_Msgq *msgq) {
    if (msgq == nullptr) {
        ULKA_LOG_ERROR(kModule, "message queue param error");
        return ULKA_STAT_ERR_PARAM;
    }
    if (UlkaOsal_MutexDestroy(msgq->sendMutex) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "send mutex destroy failed");
        return ULKA_STAT_ERR;
    }
    if (UlkaOsal_MutexDestroy(msgq->recvMutex) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "recv mutex destroy failed");
        return ULKA_STAT_ERR;
    }
    if (UlkaOsal_SemaphoreDestroy(msgq->sendSem) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "send semaphore destroy failed");
        return ULKA_STAT_ERR;
    }
    if (UlkaOsal_SemaphoreDestroy(msgq->recvSem) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "recv semaphore destroy failed");
        return ULKA_STAT_ERR;
    }
    msgq->~T_Msgq();
    UlkaOsal_Free(msgq);
    return ULKA_STAT_OK;
}

// Waits for the other side's post. Returns OK to look again, or the status to give up with.
static E_UlkaStat WaitTurn(T_Msgq *q, T_UlkaSemHandle sem, uint32_t timeout) {
    // Close posts each semaphore once. A thread that arrives after that post was used up would
    // sleep on without this test.
    if (q->closed.load()) {
        return ULKA_STAT_ERR;
    }
    if (timeout == ULKA_MSGQ_WAIT_FOREVER) {
        if (UlkaOsal_SemaphoreWait(sem) != ULKA_STAT_OK) {
            ULKA_LOG_ERROR(kModule, "semaphore wait error");
            return ULKA_STAT_ERR;
        }
    } else if (UlkaOsal_SemaphoreTimedWait(sem, timeout) != ULKA_STAT_OK) {
        // The OS table does not tell expiry from failure.
        ULKA_LOG_ERROR(kModule, "semaphore wait timeout");
        return ULKA_STAT_ERR_TIMEOUT;
    }
    // A post from Close looks like any other, so the flag is read again after waking.
    return q->closed.load() ? ULKA_STAT_ERR : ULKA_STAT_OK;
}

// Stores all len bytes or none. The mutex stays held while waiting for room, so other senders
// queue behind this one and a message is never interleaved with another. The timeout applies to
// each wait on the semaphore, not to the lock or to the total.
E_UlkaStat UlkaMsgq_Send(T_Msgq *msgq, const uint8_t *data, uint32_t len, uint32_t timeout) {
    if (msgq == nullptr || data == nullptr) {
        ULKA_LOG_ERROR(kModule, "msg send param error");
        return ULKA_STAT_ERR_PARAM;
    }
    if (len > msgq->ringSize - 1) {
        // Waiting for room that can never be there would not end.
        ULKA_LOG_ERROR(kModule, "no enough resource");
        return ULKA_STAT_ERR;
    }
    if (UlkaOsal_MutexLock(msgq->sendMutex) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "lock send mutex failed");
        return ULKA_STAT_ERR;
    }
    // Relaxed is enough for the side's own index, as only the holder of sendMutex changes it.
    uint32_t in = msgq->in.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t out = msgq->out.load(std::memory_order_acquire);
        uint32_t room = msgq->ringSize - 1 - Queued(msgq, in, out);
        if (room >= len) {
            break;
        }
        if (timeout == ULKA_MSGQ_WAIT_NONE) {
            UlkaOsal_MutexUnlock(msgq->sendMutex);
            ULKA_LOG_ERROR(kModule, "no enough resource");
            return ULKA_STAT_ERR;
        }
        E_UlkaStat stat = WaitTurn(msgq, msgq->sendSem, timeout);
        if (stat != ULKA_STAT_OK) {
            UlkaOsal_MutexUnlock(msgq->sendMutex);
            return stat;
        }
    }
    // The copy splits at the end of the ring: with a ring of 128, in = 120 and len = 20, 8 bytes
    // go to the end and 12 to the start.
    uint32_t first = msgq->ringSize - in;
    if (first > len) {
        first = len;
    }
    std::memcpy(msgq->ring + in, data, first);
    std::memcpy(msgq->ring, data + first, len - first);
    // The release store comes after both copies and pairs with the acquire load in Recv, so a
    // receiver that sees the new index also sees the bytes.
    msgq->in.store((in + len) & (msgq->ringSize - 1), std::memory_order_release);
    msgq->count.fetch_add(1);

    if (UlkaOsal_MutexUnlock(msgq->sendMutex) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "unlock send mutex failed");
        return ULKA_STAT_ERR;
    }
    if (UlkaOsal_SemaphorePost(msgq->recvSem) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "recv semaphore post failed");
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

// On entry *len is the room in buf, on success the number of bytes copied. The ring keeps no
// message borders: after two sends of 10 bytes, a receive with room for 64 returns 20.
E_UlkaStat UlkaMsgq_Recv(T_Msgq *msgq, uint8_t *buf, uint32_t *len, uint32_t timeout) {
    if (msgq == nullptr || buf == nullptr || len == nullptr) {
        ULKA_LOG_ERROR(kModule, "msg recv param error");
        return ULKA_STAT_ERR_PARAM;
    }
    if (UlkaOsal_MutexLock(msgq->recvMutex) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "lock recv mutex failed");
        return ULKA_STAT_ERR;
    }
    uint32_t out = msgq->out.load(std::memory_order_relaxed);
    uint32_t queued = 0;
    for (;;) {
        queued = Queued(msgq, msgq->in.load(std::memory_order_acquire), out);
        if (queued != 0) {
            break;
        }
        if (timeout == ULKA_MSGQ_WAIT_NONE) {
            UlkaOsal_MutexUnlock(msgq->recvMutex);
            return ULKA_STAT_NOT_READY;
        }
        E_UlkaStat stat = WaitTurn(msgq, msgq->recvSem, timeout);
        if (stat != ULKA_STAT_OK) {
            UlkaOsal_MutexUnlock(msgq->recvMutex);
            return stat;
        }
    }
    uint32_t n = *len < queued ? *len : queued;
    *len = n;
    uint32_t first = msgq->ringSize - out;
    if (first > n) {
        first = n;
    }
    std::memcpy(buf, msgq->ring + out, first);
    std::memcpy(buf + first, msgq->ring, n - first);
    // Published only after the bytes are copied out; a sender that sees the new index may
    // overwrite them at once.
    msgq->out.store((out + n) & (msgq->ringSize - 1), std::memory_order_release);
    msgq->count.fetch_sub(1);

    if (UlkaOsal_MutexUnlock(msgq->recvMutex) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "unlock recv mutex failed");
        return ULKA_STAT_ERR;
    }
    if (UlkaOsal_SemaphorePost(msgq->sendSem) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "send semaphore post failed");
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

// Reports completed sends less completed receives, not bytes. It takes no lock, so the value may
// be old when the caller uses it.
E_UlkaStat UlkaMsgq_GetCount(T_Msgq *msgq, uint32_t *count) {
    if (msgq == nullptr || count == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    *count = msgq->count.load();
    return ULKA_STAT_OK;
}

// One post per side is enough, because a waiter holds its side's mutex and so at most one thread
// sleeps on each semaphore. The flag is set first so that the woken thread sees it. Bytes already
// queued can still be received, since only WaitTurn tests the flag.
E_UlkaStat UlkaMsgq_Close(T_Msgq *msgq) {
    if (msgq == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    msgq->closed.store(true);
    UlkaOsal_SemaphorePost(msgq->recvSem);
    UlkaOsal_SemaphorePost(msgq->sendSem);
    return ULKA_STAT_OK;
}
