// BREMManager: the payload-SDK devices at the three payload positions.
//
// Every operation takes the position first and forwards to that position's BREMModule (see
// brem_module.h). A position outside 0..2 is answered with AllocMemoryFailed (returned, or given
// once to the callback; the handler getters return null); a position never initialised answers
// ReqNotSupported.
#ifndef ULKA_PAYLOAD_BREM_MANAGER_H
#define ULKA_PAYLOAD_BREM_MANAGER_H

#include <cstdint>
#include <string>
#include <vector>

#include "payload/brem_module.h"
#include "payload/payload_link.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class BREMManager {
public:
    explicit BREMManager(Vehicle *vehicle);
    ~BREMManager();
    BREMManager(const BREMManager &) = delete;
    BREMManager &operator=(const BREMManager &) = delete;

    ErrorCode::ErrorCodeType initBREMModule(PayloadIndexType index, const char *name);
    ErrorCode::ErrorCodeType deinitBREMModule(PayloadIndexType index);
    void deinitAllBREMModule();
    ErrorCode::ErrorCodeType getBREMModuleName(PayloadIndexType index, std::string &name);
    ErrorCode::ErrorCodeType getBREMModuleIndex(const char *name, uint8_t &index);
    ErrorCode::ErrorCodeType getBREMModuleEnable(PayloadIndexType index, bool &enable);
    // ReqNotSupported, and a null client, where the module has none (aircraft other than KX09).
    ErrorCode::ErrorCodeType getKivClient(PayloadIndexType index, KivClient *&client);

    ErrorCode::ErrorCodeType configureWidgetValueSync(PayloadIndexType index, uint8_t widgetIndex,
                                                      BREMModule::PayloadWidgetType type, int value, int timeout);
    void configureWidgetValueAsync(PayloadIndexType index, uint8_t widgetIndex, BREMModule::PayloadWidgetType type,
                                   int value, BREMModule::UserCallBackType UserCallBack, UserData userData);
    ErrorCode::ErrorCodeType subscribeBREMWidgetValues(PayloadIndexType index,
                                                       BREMModule::BREMWidgetValuesUserCallback cb, UserData userData);
    ErrorCode::ErrorCodeType unsubscribeWidgetValues(PayloadIndexType index);
    ErrorCode::ErrorCodeType subscribeBREMCommonication(PayloadIndexType index,
                                                        BREMModule::BREMCommunicationUserCallback cb, UserData userData);
    ErrorCode::ErrorCodeType unsubscribeBREMCommonication(PayloadIndexType index);
    ErrorCode::ErrorCodeType sendDataToBREM(PayloadIndexType index, uint8_t *data, uint16_t length);
    VehicleCallBackHandler *getSubscribeWidgetValuesHandler(PayloadIndexType index);
    VehicleCallBackHandler *getCommunicationHandler(PayloadIndexType index);

private:
    BREMModule *getBREMModule(PayloadIndexType index);
    BREMModule *getBREMModule(std::string name);

    PayloadLink *payloadLink;
    std::vector<BREMModule *> bremModuleVector;
    const char *defaultBREMName = "uninitialized_brem";
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_PAYLOAD_BREM_MANAGER_H
