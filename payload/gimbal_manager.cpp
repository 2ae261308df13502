/*
 * Creates one disabled GimbalModule per payload position up front and routes calls to it by a
 * linear search on the position. Initialising and deinitialising only rename a module and switch
 * its enable flag, so the objects live from the constructor to the destructor. The manager checks
 * only that a module exists; whether it is enabled is decided inside the module's own reset and
 * rotate methods.
 */
#include "payload/gimbal_manager.h"

#include <new>

#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

using EC = ErrorCode;

// The link pointer is copied once here, so vehicle->linker has to be set before the manager is
// built. With a null vehicle the modules still exist but hold a null link.
GimbalManager::GimbalManager(Vehicle *vehicle) : linker(vehicle != nullptr ? vehicle->linker : nullptr) {
    for (PayloadIndexType index : {PAYLOAD_INDEX_0, PAYLOAD_INDEX_1, PAYLOAD_INDEX_2}) {
        GimbalModule *module = new (std::nothrow) GimbalModule(linker, index, defaultGimbalName, false);
        // A failed allocation leaves its position out of the vector, and later calls for that
        // position get AllocMemoryFailed just as an out-of-range one does.
        if (module != nullptr) gimbalModuleVector.push_back(module);
    }
}

GimbalManager::~GimbalManager() {
    for (GimbalModule *module : gimbalModuleVector) delete module;
    gimbalModuleVector.clear();
}

GimbalModule *GimbalManager::getGimbalModule(PayloadIndexType index) {
    for (GimbalModule *module : gimbalModuleVector) {
        if (module->getIndex() == index) return module;
    }
    return nullptr;
}

// Names are not kept unique: the first match in creation order wins, so if positions 1 and 2 are
// both called "left", position 1 is found.
GimbalModule *GimbalManager::getGimbalModule(std::string name) {
    for (GimbalModule *module : gimbalModuleVector) {
        if (module->getName() == name) return module;
    }
    return nullptr;
}

ErrorCode::ErrorCodeType GimbalManager::initGimbalModule(PayloadIndexType index, const char *name) {
    GimbalModule *module = getGimbalModule(index);
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    // A null name is stored as an empty string. Calling this again on an enabled module just
    // renames it.
    module->setName(name != nullptr ? name : "");
    module->setEnable(true);
    return EC::SysCommonErr::Success;
}

ErrorCode::ErrorCodeType GimbalManager::deinitGimbalModule(PayloadIndexType index) {
    GimbalModule *module = getGimbalModule(index);
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    // Restoring the default name makes the old one unfindable; the module itself stays in the
    // vector and can be initialised again.
    module->setName(defaultGimbalName);
    module->setEnable(false);
    return EC::SysCommonErr::Success;
}

void GimbalManager::deinitAllGimbalModule() {
    for (GimbalModule *module : gimbalModuleVector) {
        module->setName(defaultGimbalName);
        module->setEnable(false);
    }
}

ErrorCode::ErrorCodeType GimbalManager::getGimbalModuleName(PayloadIndexType index, std::string &name) {
    GimbalModule *module = getGimbalModule(index);
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    name = module->getName();
    return EC::SysCommonErr::Success;
}

ErrorCode::ErrorCodeType GimbalManager::getGimbalModuleEnable(PayloadIndexType index, bool &enable) {
    GimbalModule *module = getGimbalModule(index);
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    enable = module->getEnable();
    return EC::SysCommonErr::Success;
}

ErrorCode::ErrorCodeType GimbalManager::getGimbalModuleIndex(const char *name, uint8_t &index) {
    // Disabled modules are searched too, so the default name finds the first module still carrying
    // it. On failure index is left untouched.
    GimbalModule *module = getGimbalModule(std::string(name != nullptr ? name : ""));
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    index = static_cast<uint8_t>(module->getIndex());
    return EC::SysCommonErr::Success;
}

void GimbalManager::resetAsync(PayloadIndexType index, GimbalModule::UserCallBack userCB, UserData userData) {
    GimbalModule *module = getGimbalModule(index);
    if (module == nullptr) {
        // This failure is reported on the caller's own thread, before resetAsync returns.
        if (userCB != nullptr) userCB(EC::SysCommonErr::AllocMemoryFailed, userData);
        return;
    }
    module->resetAsync(userCB, userData);
}

ErrorCode::ErrorCodeType GimbalManager::resetSync(PayloadIndexType index, int timeout) {
    GimbalModule *module = getGimbalModule(index);
    return module != nullptr ? module->resetSync(timeout) : EC::SysCommonErr::AllocMemoryFailed;
}

void GimbalManager::rotateAsync(PayloadIndexType index, GimbalModule::Rotation rotation,
                                GimbalModule::UserCallBack userCB, UserData userData) {
    GimbalModule *module = getGimbalModule(index);
    if (module == nullptr) {
        if (userCB != nullptr) userCB(EC::SysCommonErr::AllocMemoryFailed, userData);
        return;
    }
    module->rotateAsync(rotation, userCB, userData);
}

ErrorCode::ErrorCodeType GimbalManager::rotateSync(PayloadIndexType index, GimbalModule::Rotation rotation, int timeout) {
    GimbalModule *module = getGimbalModule(index);
    return module != nullptr ? module->rotateSync(rotation, timeout) : EC::SysCommonErr::AllocMemoryFailed;
}

}  // namespace ULKA
}  // namespace KRO
