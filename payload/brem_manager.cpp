/*
 * Owns one PayloadLink and the modules that send through it, and routes each call to the module
 * whose index matches. The modules are made disabled in the constructor and live until the
 * destructor; initialising or deinitialising a position only changes the name and the enable flag
 * of an existing module. Calls therefore fail in two layers: here when the lookup finds no module,
 * and in the module itself when it is disabled or the link refuses.
 */
#include "payload/brem_manager.h"

#include <new>

namespace KRO {
namespace ULKA {

using EC = ErrorCode;

// Allocation does not throw. A link that could not be made is passed on as null, which the modules
// check for before they send. A module that could not be made is left out of the vector, so its
// position is answered like an unknown one.
BREMManager::BREMManager(Vehicle *vehicle) : payloadLink(new (std::nothrow) PayloadLink(vehicle)) {
    for (PayloadIndexType index : {PAYLOAD_INDEX_0, PAYLOAD_INDEX_1, PAYLOAD_INDEX_2}) {
        BREMModule *module = new (std::nothrow) BREMModule(payloadLink, index, defaultBREMName, false);
        if (module != nullptr) bremModuleVector.push_back(module);
    }
}

// Modules go before the link because they keep a plain pointer to it, and a user callback that a
// module's destructor waits for may still be sending through it.
BREMManager::~BREMManager() {
    for (BREMModule *module : bremModuleVector) delete module;
    bremModuleVector.clear();
    delete payloadLink;
    payloadLink = nullptr;
}

BREMModule *BREMManager::getBREMModule(PayloadIndexType index) {
    for (BREMModule *module : bremModuleVector) {
        if (module->getIndex() == index) return module;
    }
    return nullptr;
}

// The first match in position order wins, and names are not kept unique. If only position 1 is
// initialised, as "cam", then "cam" finds position 1, while the default name, shared by positions
// 0 and 2, finds position 0.
BREMModule *BREMManager::getBREMModule(std::string name) {
    for (BREMModule *module : bremModuleVector) {
        if (module->getName() == name) return module;
    }
    return nullptr;
}

// A null name is stored as an empty one. Calling this again for the same position just renames it.
ErrorCode::ErrorCodeType BREMManager::initBREMModule(PayloadIndexType index, const char *name) {
    BREMModule *module = getBREMModule(index);
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    module->setName(name != nullptr ? name : "");
    module->setEnable(true);
    return EC::SysCommonErr::Success;
}

// Unsubscribe before this call: a disabled module refuses the unsubscribe calls too.
ErrorCode::ErrorCodeType BREMManager::deinitBREMModule(PayloadIndexType index) {
    BREMModule *module = getBREMModule(index);
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    module->setName(defaultBREMName);
    module->setEnable(false);
    return EC::SysCommonErr::Success;
}

void BREMManager::deinitAllBREMModule() {
    for (BREMModule *module : bremModuleVector) {
        module->setName(defaultBREMName);
        module->setEnable(false);
    }
}

ErrorCode::ErrorCodeType BREMManager::getBREMModuleName(PayloadIndexType index, std::string &name) {
    BREMModule *module = getBREMModule(index);
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    name = module->getName();
    return EC::SysCommonErr::Success;
}

// A null name is looked up as an empty one, which matches a module initialised with a null name.
// On failure index is left as it was.
ErrorCode::ErrorCodeType BREMManager::getBREMModuleIndex(const char *name, uint8_t &index) {
    BREMModule *module = getBREMModule(std::string(name != nullptr ? name : ""));
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    index = static_cast<uint8_t>(module->getIndex());
    return EC::SysCommonErr::Success;
}

ErrorCode::ErrorCodeType BREMManager::getBREMModuleEnable(PayloadIndexType index, bool &enable) {
    BREMModule *module = getBREMModule(index);
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    enable = module->getEnable();
    return EC::SysCommonErr::Success;
}

// For an existing module client is always written, so ReqNotSupported comes with null. For an
// unknown position client keeps its old value.
ErrorCode::ErrorCodeType BREMManager::getKivClient(PayloadIndexType index, KivClient *&client) {
    BREMModule *module = getBREMModule(index);
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    client = module->getKivClient();
    return client != nullptr ? EC::SysCommonErr::Success : EC::SysCommonErr::ReqNotSupported;
}

ErrorCode::ErrorCodeType BREMManager::configureWidgetValueSync(PayloadIndexType index, uint8_t widgetIndex,
                                                               BREMModule::PayloadWidgetType type, int value,
                                                               int timeout) {
    BREMModule *module = getBREMModule(index);
    return module != nullptr ? module->configureWidgetValueSync(widgetIndex, type, value, timeout)
                             : EC::SysCommonErr::AllocMemoryFailed;
}

void BREMManager::configureWidgetValueAsync(PayloadIndexType index, uint8_t widgetIndex,
                                            BREMModule::PayloadWidgetType type, int value,
                                            BREMModule::UserCallBackType UserCallBack, UserData userData) {
    BREMModule *module = getBREMModule(index);
    if (module == nullptr) {
        // Runs on the caller's thread before this method returns, so the caller must not hold a
        // lock that its callback takes.
        if (UserCallBack != nullptr) UserCallBack(EC::SysCommonErr::AllocMemoryFailed, userData);
        return;
    }
    module->configureWidgetValueAsync(widgetIndex, type, value, UserCallBack, userData);
}

ErrorCode::ErrorCodeType BREMManager::subscribeBREMWidgetValues(PayloadIndexType index,
                                                                BREMModule::BREMWidgetValuesUserCallback cb,
                                                                UserData userData) {
    BREMModule *module = getBREMModule(index);
    return module != nullptr ? module->subscribeBREMWidgetValues(cb, userData) : EC::SysCommonErr::AllocMemoryFailed;
}

ErrorCode::ErrorCodeType BREMManager::unsubscribeWidgetValues(PayloadIndexType index) {
    BREMModule *module = getBREMModule(index);
    return module != nullptr ? module->unsubscribeWidgetValues() : EC::SysCommonErr::AllocMemoryFailed;
}

ErrorCode::ErrorCodeType BREMManager::subscribeBREMCommonication(PayloadIndexType index,
                                                                 BREMModule::BREMCommunicationUserCallback cb,
                                                                 UserData userData) {
    BREMModule *module = getBREMModule(index);
    return module != nullptr ? module->subscribeBREMCommonication(cb, userData) : EC::SysCommonErr::AllocMemoryFailed;
}

ErrorCode::ErrorCodeType BREMManager::unsubscribeBREMCommonication(PayloadIndexType index) {
    BREMModule *module = getBREMModule(index);
    return module != nullptr ? module->unsubscribeBREMCommonication() : EC::SysCommonErr::AllocMemoryFailed;
}

ErrorCode::ErrorCodeType BREMManager::sendDataToBREM(PayloadIndexType index, uint8_t *data, uint16_t length) {
    BREMModule *module = getBREMModule(index);
    return module != nullptr ? module->sendDataToBREM(data, length) : EC::SysCommonErr::AllocMemoryFailed;
}

// The handler is a member of the module, so the pointer is good only as long as this manager
// lives. Null means either an unknown position or a disabled module.
VehicleCallBackHandler *BREMManager::getSubscribeWidgetValuesHandler(PayloadIndexType index) {
    BREMModule *module = getBREMModule(index);
    return module != nullptr ? module->getSubscribeWidgetValuesHandler() : nullptr;
}

VehicleCallBackHandler *BREMManager::getCommunicationHandler(PayloadIndexType index) {
    BREMModule *module = getBREMModule(index);
    return module != nullptr ? module->getCommunicationHandler() : nullptr;
}

}  // namespace ULKA
}  // namespace KRO
