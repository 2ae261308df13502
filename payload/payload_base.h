// What every per-position payload object shares: its name, its position on the aircraft,
// whether a user enabled it, and the Linker it sends through.
//
// A manager makes one disabled object per position under a default name; a user enables a
// position by giving it a name (initXModule). Only enabled objects send.
#ifndef ULKA_PAYLOAD_BASE_H
#define ULKA_PAYLOAD_BASE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "link/linker.h"

namespace KRO {
namespace ULKA {

enum PayloadIndexType : uint32_t {
    PAYLOAD_INDEX_0 = 0,
    PAYLOAD_INDEX_1 = 1,
    PAYLOAD_INDEX_2 = 2,
    PAYLOAD_INDEX_CNT = 3,
    PAYLOAD_INDEX_INVALID = 3,
};

class PayloadBase {
public:
    PayloadBase(Linker *linker, PayloadIndexType index, std::string name, bool enable);
    ~PayloadBase() = default;
    PayloadBase(const PayloadBase &) = delete;
    PayloadBase &operator=(const PayloadBase &) = delete;

    PayloadIndexType getIndex() const { return index; }
    std::string getName() const;
    void setName(std::string name);
    void setEnable(bool enable) { this->enable = enable; }
    bool getEnable() const { return enable; }
    Linker *getLinker() const { return linker; }

private:
    // The name may be read by a user thread while another renames the position.
    mutable std::mutex nameLock;
    std::string name;
    const PayloadIndexType index;
    // Read by the link's tasks (continuations of read-modify-writes) as well as callers.
    std::atomic<bool> enable;
    Linker *const linker;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_PAYLOAD_BASE_H
