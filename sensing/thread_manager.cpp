/*
 * Implements the stereo stack's locks and signals with POSIX mutexes and two condition variables.
 * init() must run before any other call, and the destructor releases only what init() created.
 * Each wait belongs to one lock: wait() to the ACK lock, nonBlockWait() to the non-blocking ACK
 * lock.
 */
#include "sensing/thread_manager.h"

#include <ctime>

namespace KRO {
namespace ULKA {

PosixThreadManager::~PosixThreadManager() {
    // Without init() the members hold no valid objects, and destroying them would be undefined.
    if (!m_ready) {
        return;
    }
    pthread_mutex_destroy(&m_memLock);
    pthread_mutex_destroy(&m_msgLock);
    pthread_mutex_destroy(&m_ackLock);
    pthread_mutex_destroy(&m_nbAckLock);
    pthread_mutex_destroy(&m_headerLock);
    pthread_cond_destroy(&m_nbAckRecv);
    pthread_cond_destroy(&m_ackRecvCv);
    pthread_mutex_destroy(&m_frameLock);
    pthread_mutex_destroy(&m_stopCondLock);
}

void PosixThreadManager::init() {
    // A repeated call does nothing, since initialising a live mutex again is undefined. The flag
    // itself is not locked, so call init() before sharing the object between threads.
    if (m_ready) {
        return;
    }
    pthread_mutex_init(&m_memLock, nullptr);
    pthread_mutex_init(&m_msgLock, nullptr);
    pthread_mutex_init(&m_ackLock, nullptr);
    pthread_mutex_init(&m_headerLock, nullptr);
    pthread_mutex_init(&m_nbAckLock, nullptr);
    pthread_mutex_init(&m_stopCondLock, nullptr);
    pthread_mutex_init(&m_frameLock, nullptr);

    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match the clock read in wait(). Against the default wall clock, a monotonic deadline
    // would normally lie far in the past and expire at once.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_ackRecvCv, &attr);
    pthread_condattr_destroy(&attr);
    pthread_cond_init(&m_nbAckRecv, nullptr);
    m_ready = true;
}

void PosixThreadManager::lockRecvContainer() { pthread_mutex_lock(&m_memLock); }
void PosixThreadManager::freeRecvContainer() { pthread_mutex_unlock(&m_memLock); }
void PosixThreadManager::lockMSG() { pthread_mutex_lock(&m_msgLock); }
void PosixThreadManager::freeMSG() { pthread_mutex_unlock(&m_msgLock); }
void PosixThreadManager::lockACK() { pthread_mutex_lock(&m_ackLock); }
void PosixThreadManager::freeACK() { pthread_mutex_unlock(&m_ackLock); }
void PosixThreadManager::lockProtocolHeader() { pthread_mutex_lock(&m_headerLock); }
void PosixThreadManager::freeProtocolHeader() { pthread_mutex_unlock(&m_headerLock); }
void PosixThreadManager::lockNonBlockCBAck() { pthread_mutex_lock(&m_nbAckLock); }
void PosixThreadManager::freeNonBlockCBAck() { pthread_mutex_unlock(&m_nbAckLock); }
void PosixThreadManager::notifyNonBlockCBAckRecv() { pthread_cond_signal(&m_nbAckRecv); }
// The caller must hold this lock, which is released while sleeping and held again on return. There
// is no deadline, and a signal sent before the wait is lost, so check the awaited state under the
// lock.
void PosixThreadManager::nonBlockWait() { pthread_cond_wait(&m_nbAckRecv, &m_nbAckLock); }
void PosixThreadManager::lockStopCond() { pthread_mutex_lock(&m_stopCondLock); }
void PosixThreadManager::freeStopCond() { pthread_mutex_unlock(&m_stopCondLock); }
void PosixThreadManager::lockFrame() { pthread_mutex_lock(&m_frameLock); }
void PosixThreadManager::freeFrame() { pthread_mutex_unlock(&m_frameLock); }
void PosixThreadManager::notify() { pthread_cond_signal(&m_ackRecvCv); }

void PosixThreadManager::wait(int32_t timeoutInSeconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The timed wait takes an absolute time: at 100.25 s, a timeout of 2 gives 102.25 s.
    deadline.tv_sec += timeoutInSeconds;
    pthread_cond_timedwait(&m_ackRecvCv, &m_ackLock, &deadline);
}

}  // namespace ULKA
}  // namespace KRO
