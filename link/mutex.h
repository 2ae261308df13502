// A lock object over the OS table's mutex: not recursive, as thread-safe as the mutex beneath.
#ifndef ULKA_MUTEX_H
#define ULKA_MUTEX_H

#include "link/platform_tables.h"

class Mutex {
public:
    // A failed creation is logged by the platform wrapper; the object then never locks.
    Mutex();
    ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    bool lock();
    bool unlock();
    // Whether the OS mutex exists.
    bool isValid() const { return mutex != nullptr; }

private:
    T_UlkaMutexHandle mutex;
};

#endif  // ULKA_MUTEX_H
