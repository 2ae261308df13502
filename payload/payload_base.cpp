/*
 * Sets up the state a payload position shares and guards its name: getName returns a copy made
 * under the lock, so a later rename cannot change it.
 */
#include "payload/payload_base.h"

#include <utility>

namespace KRO {
namespace ULKA {

PayloadBase::PayloadBase(Linker *linker, PayloadIndexType index, std::string name, bool enable)
    : name(std::move(name)), index(index), enable(enable), linker(linker) {}

std::string PayloadBase::getName() const {
    std::lock_guard<std::mutex> guard(nameLock);
    return name;
}

void PayloadBase::setName(std::string newName) {
    std::lock_guard<std::mutex> guard(nameLock);
    name = std::move(newName);
}

}  // namespace ULKA
}  // namespace KRO
