// A blocking byte-ring queue. It is a byte stream: message boundaries are the readers' business,
// but one send is never interleaved with another sender's bytes.
#ifndef ULKA_MSG_QUEUE_H
#define ULKA_MSG_QUEUE_H

#include <atomic>

#include "link/platform_tables.h"

typedef struct {
    const char *name;
    uint32_t size;  // wanted capacity in bytes
} T_MsgqConfig;

typedef struct {
    const char *name;
    uint32_t size;
    T_UlkaMutexHandle sendMutex;  // serialises senders
    T_UlkaMutexHandle recvMutex;  // serialises receivers
    T_UlkaSemHandle sendSem;      // posted after every receive
    T_UlkaSemHandle recvSem;      // posted after every send
    std::atomic<uint32_t> count;  // sends less receives
    uint32_t ringSize;            // a power of two, strictly greater than size
    // in is published after the bytes it covers, out after the bytes were copied out.
    std::atomic<uint32_t> in;
    std::atomic<uint32_t> out;
    uint8_t *ring;
    std::atomic<bool> closed;  // set at shutdown: every wait ends at once
} T_Msgq;

#define ULKA_MSGQ_WAIT_NONE 0u
#define ULKA_MSGQ_WAIT_FOREVER 0xFFFFFFFFu

E_UlkaStat UlkaMsgq_Create(const T_MsgqConfig *config, T_Msgq **msgq);
E_UlkaStat UlkaMsgq_Destroy(T_Msgq *msgq);
// All the bytes or none; a message longer than the ring can ever hold fails at once.
E_UlkaStat UlkaMsgq_Send(T_Msgq *msgq, const uint8_t *data, uint32_t len, uint32_t timeout);
// Takes up to *len bytes and stores the number taken.
E_UlkaStat UlkaMsgq_Recv(T_Msgq *msgq, uint8_t *buf, uint32_t *len, uint32_t timeout);
E_UlkaStat UlkaMsgq_GetCount(T_Msgq *msgq, uint32_t *count);
// Ends every present and later wait on the queue with ULKA_STAT_ERR, so its users can stop
// before it is destroyed.
E_UlkaStat UlkaMsgq_Close(T_Msgq *msgq);

#endif  // ULKA_MSG_QUEUE_H
