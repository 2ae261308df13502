// Locks and notifications of the USB stereo-image stack, behind an abstract interface so that
// the protocol code names no operating-system primitive.
//
// ThreadAbstract: the operations the protocol may call. PosixThreadManager: the POSIX form.
// Thread and KRO::ULKA::Mutex are further abstract bases; nothing derives from them yet.
//
// KRO::ULKA::Mutex below is not the link core's ::Mutex that Log uses. log.h is included first so
// that Log's declarations always see the link core's one, whatever a unit includes after this.
#ifndef ULKA_SENSING_THREAD_MANAGER_H
#define ULKA_SENSING_THREAD_MANAGER_H

#include <pthread.h>

#include <cstdint>

#include "link/log.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class ThreadAbstract {
public:
    virtual ~ThreadAbstract() {}

    virtual void lockRecvContainer() = 0;
    virtual void freeRecvContainer() = 0;
    virtual void lockMSG() = 0;
    virtual void freeMSG() = 0;
    virtual void lockACK() = 0;
    virtual void freeACK() = 0;
    virtual void lockProtocolHeader() {}
    virtual void freeProtocolHeader() {}
    virtual void lockNonBlockCBAck() {}
    virtual void freeNonBlockCBAck() {}
    virtual void notifyNonBlockCBAckRecv() {}
    virtual void nonBlockWait() {}
    virtual void lockStopCond() {}
    virtual void freeStopCond() {}
    virtual void lockFrame() {}
    virtual void freeFrame() {}
    virtual void notify() = 0;
    // The caller holds the ACK lock and still holds it on return; returns on a signal, at the
    // deadline or on a spurious wake-up, without telling which.
    virtual void wait(int32_t timeoutInSeconds) = 0;
    virtual void init() = 0;
};

// Usable only after init(); destroyed only when no lock is held and nobody waits.
class PosixThreadManager : public ThreadAbstract {
public:
    PosixThreadManager() = default;
    ~PosixThreadManager() override;
    PosixThreadManager(const PosixThreadManager &) = delete;
    PosixThreadManager &operator=(const PosixThreadManager &) = delete;

    void lockRecvContainer() override;
    void freeRecvContainer() override;
    void lockMSG() override;
    void freeMSG() override;
    void lockACK() override;
    void freeACK() override;
    void lockProtocolHeader() override;
    void freeProtocolHeader() override;
    void lockNonBlockCBAck() override;
    void freeNonBlockCBAck() override;
    void notifyNonBlockCBAckRecv() override;
    void nonBlockWait() override;
    void lockStopCond() override;
    void freeStopCond() override;
    void lockFrame() override;
    void freeFrame() override;
    void notify() override;
    // The deadline is taken on the monotonic clock, so a change of the wall clock neither
    // stretches nor cuts the wait.
    void wait(int32_t timeoutInSeconds) override;
    void init() override;

private:
    pthread_mutex_t m_memLock;
    pthread_mutex_t m_msgLock;
    pthread_mutex_t m_ackLock;
    pthread_cond_t m_ackRecvCv;
    pthread_mutex_t m_headerLock;
    pthread_mutex_t m_nbAckLock;
    pthread_cond_t m_nbAckRecv;
    pthread_mutex_t m_stopCondLock;
    pthread_mutex_t m_frameLock;
    bool m_ready = false;
};

class Thread {
public:
    virtual ~Thread() {}
    virtual bool createThread() = 0;
    virtual int32_t stopThread() = 0;

    bool getStopCondition() { return stop_condition; }
    void setStopCondition(bool condition) { stop_condition = condition; }

protected:
    Vehicle *vehicle;
    int32_t type;
    bool stop_condition;
};

class Mutex {
public:
    virtual ~Mutex() {}
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SENSING_THREAD_MANAGER_H
