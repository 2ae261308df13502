/*
 * Ties one OS mutex to the object's lifetime; without a handle, lock and unlock return false and
 * make no OS call.
 */
#include "link/mutex.h"

Mutex::Mutex() : mutex(nullptr) {
    if (UlkaOsal_MutexCreate(&mutex) != ULKA_STAT_OK) {
        mutex = nullptr;
    }
}

Mutex::~Mutex() {
    if (mutex != nullptr) {
        UlkaOsal_MutexDestroy(mutex);
    }
}

bool Mutex::lock() { return mutex != nullptr && UlkaOsal_MutexLock(mutex) == ULKA_STAT_OK; }

bool Mutex::unlock() { return mutex != nullptr && UlkaOsal_MutexUnlock(mutex) == ULKA_STAT_OK; }
