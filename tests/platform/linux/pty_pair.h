// A pseudo-terminal pair for serial tests: the master plays the far end of the line.
#ifndef ULKA_TEST_PTY_PAIR_H
#define ULKA_TEST_PTY_PAIR_H

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

struct PtyPair {
    int master = -1;
    std::string slavePath;

    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            slavePath = ptsname(master);
        }
    }
    ~PtyPair() { CloseMaster(); }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool ok() const { return master >= 0 && !slavePath.empty(); }
    void CloseMaster() {
        if (master >= 0) {
            close(master);
            master = -1;
        }
    }
};

// Open descriptors of this process, to tell whether a failed open left one behind.
inline int OpenDescriptorCount() {
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (readdir(dir) != nullptr) {
        ++n;
    }
    closedir(dir);
    return n;
}

#endif  // ULKA_TEST_PTY_PAIR_H
