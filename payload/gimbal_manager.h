// GimbalManager: the gimbals at the three payload positions.
//
//   vehicle->gimbalManager->initGimbalModule(PAYLOAD_INDEX_1, "left");
//   vehicle->gimbalManager->resetSync(PAYLOAD_INDEX_1, 1);
//
// Every operation takes the position first and forwards to that position's GimbalModule (see
// gimbal_module.h). A position outside 0..2 is answered with AllocMemoryFailed, returned or given
// once to the callback; a position never initialised answers ReqNotSupported. Nothing is sent
// in either case.
#ifndef ULKA_PAYLOAD_GIMBAL_MANAGER_H
#define ULKA_PAYLOAD_GIMBAL_MANAGER_H

#include <cstdint>
#include <string>
#include <vector>

#include "payload/gimbal_module.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class GimbalManager {
public:
    explicit GimbalManager(Vehicle *vehicle);
    ~GimbalManager();
    GimbalManager(const GimbalManager &) = delete;
    GimbalManager &operator=(const GimbalManager &) = delete;

    ErrorCode::ErrorCodeType initGimbalModule(PayloadIndexType index, const char *name);
    ErrorCode::ErrorCodeType deinitGimbalModule(PayloadIndexType index);
    void deinitAllGimbalModule();
    ErrorCode::ErrorCodeType getGimbalModuleName(PayloadIndexType index, std::string &name);
    ErrorCode::ErrorCodeType getGimbalModuleEnable(PayloadIndexType index, bool &enable);
    ErrorCode::ErrorCodeType getGimbalModuleIndex(const char *name, uint8_t &index);

    void resetAsync(PayloadIndexType index, GimbalModule::UserCallBack userCB, UserData userData);
    ErrorCode::ErrorCodeType resetSync(PayloadIndexType index, int timeout);
    void rotateAsync(PayloadIndexType index, GimbalModule::Rotation rotation, GimbalModule::UserCallBack userCB,
                     UserData userData);
    ErrorCode::ErrorCodeType rotateSync(PayloadIndexType index, GimbalModule::Rotation rotation, int timeout);

private:
    GimbalModule *getGimbalModule(PayloadIndexType index);
    GimbalModule *getGimbalModule(std::string name);

    Linker *linker;
    std::vector<GimbalModule *> gimbalModuleVector;
    const char *defaultGimbalName = "uninitialized_gimbal";
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_PAYLOAD_GIMBAL_MANAGER_H
