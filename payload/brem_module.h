// BREMModule: the payload-SDK device at one payload position, reached through the flight
// controller.
//
//   bremManager->initBREMModule(PAYLOAD_INDEX_0, "winch");
//   bremManager->configureWidgetValueSync(PAYLOAD_INDEX_0, 3, BREMModule::SWITCH, 1, 1);
//
// A widget setting asks the device through the extended-function command and reports the
// device's code (module 14), ReqTimeout, or UnpackDataMismatch for an answer too short; the
// callback form reports once, a time-out included. Raw bytes go to the device by pass-through,
// at most 255 at a time. The subscribed callbacks run when the handlers returned by
// getSubscribeWidgetValuesHandler / getCommunicationHandler are bound to a receive path.
// On a KX09 the module also holds the pipeline client of its position.
#ifndef ULKA_PAYLOAD_BREM_MODULE_H
#define ULKA_PAYLOAD_BREM_MODULE_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "payload/payload_base.h"
#include "payload/payload_link.h"
#include "vehicle/error_code.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class KivClient;

class BREMModule : public PayloadBase {
public:
    static constexpr size_t UCB_SLOT_COUNT = 32;
    static constexpr uint16_t MAX_PASS_THROUGH_SIZE = 255;
    static constexpr uint8_t MAX_WIDGETS_PER_PUSH = 30;

    enum FunctionID : uint8_t { FUNCTION_SET_BREM_1_0_WIDGET_VALUE = 70 };
    enum PayloadWidgetType : uint32_t {
        BUTTON = 1,
        SWITCH = 2,
        RANGE = 3,
        LIST = 4,
        INPUT = 5,
        UNKNOWN = 255,
    };

#pragma pack(push, 1)
    typedef struct BREMWidgetInfo {
        uint8_t type;
        uint8_t index;
        int32_t value;
    } BREMWidgetInfo;
    typedef struct BREMWidgetReq {
        uint8_t funcIndex;
        uint8_t payloadNodeIndex;
        BREMWidgetInfo widgetInfo;
    } BREMWidgetReq;
    typedef struct BREMWidgetRsp {
        uint8_t funcIndex;
        uint8_t payloadNodeIndex;
        uint8_t ret_code;
    } BREMWidgetRsp;
#pragma pack(pop)

    typedef void (*BREMWidgetValuesUserCallback)(std::vector<BREMWidgetInfo> widgets, UserData userData);
    typedef void (*BREMCommunicationUserCallback)(uint8_t *data, uint16_t length, UserData userData);
    typedef void (*UserCallBackType)(ErrorCode::ErrorCodeType retCode, UserData userData);

    typedef struct BREMWidgetValuesUserHandler {
        BREMWidgetValuesUserCallback callback;
        UserData userData;
    } BREMWidgetValuesUserHandler;
    typedef struct BREMCommonicationUserHandler {
        BREMCommunicationUserCallback callback;
        UserData userData;
    } BREMCommonicationUserHandler;
    typedef struct UCBRetCodeHandler {
        UserCallBackType UserCallBack;
        UserData userData;
    } UCBRetCodeHandler;

    BREMModule(PayloadLink *payloadLink, PayloadIndexType index, std::string name, bool enable);
    // Late answers of its widget settings and calls of its decode handlers find nothing once
    // this returns.
    ~BREMModule();
    BREMModule(const BREMModule &) = delete;
    BREMModule &operator=(const BREMModule &) = delete;

    KivClient *getKivClient() const { return kivClient; }

    ErrorCode::ErrorCodeType configureWidgetValueSync(uint8_t widgetIndex, PayloadWidgetType type, int value,
                                                      int timeout);
    void configureWidgetValueAsync(uint8_t widgetIndex, PayloadWidgetType type, int value, UserCallBackType UserCallBack,
                                   UserData userData);

    ErrorCode::ErrorCodeType subscribeBREMWidgetValues(BREMWidgetValuesUserCallback cb, UserData userData);
    ErrorCode::ErrorCodeType unsubscribeWidgetValues();
    ErrorCode::ErrorCodeType subscribeBREMCommonication(BREMCommunicationUserCallback cb, UserData userData);
    ErrorCode::ErrorCodeType unsubscribeBREMCommonication();
    VehicleCallBackHandler *getSubscribeWidgetValuesHandler();
    VehicleCallBackHandler *getCommunicationHandler();

    // At most 255 bytes; longer data is refused with InstInitParamInvalid and nothing is sent.
    ErrorCode::ErrorCodeType sendDataToBREM(uint8_t *data, uint16_t length);

    static void widgetValueDecoder(Vehicle *vehicle, RecvContainer recvFrame, UserData userData);
    static void commonicationDataDecoder(Vehicle *vehicle, RecvContainer recvFrame, UserData userData);
    static void BREMSetWidgetDecoder(Vehicle *vehicle, RecvContainer recvFrame, UCBRetCodeHandler *ucb);
    // Claims the next free slot of the cycle shared by every module; null when all 32 of this
    // module's slots wait for answers.
    UCBRetCodeHandler *allocUCBHandler(void *callback, void *userData);

private:
    friend struct BREMAnswerProbe;  // the answer path without a link, for its fuzz target
    struct SlotTicket;
    struct Pushes;
    // The subscriptions of a live module, by the address its decode handlers carry; null once
    // the module went.
    static std::shared_ptr<Pushes> livePushes(const void *module);
    static std::map<const void *, std::shared_ptr<Pushes>> &pushRegistry();
    static void widgetAnswer(const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData, E_UlkaStat status);
    bool claimSlot(UserCallBackType cb, UserData userData, size_t &slot);
    // The ticket of a claimed slot, listed as waiting for its answer; null (the slot freed) when
    // none can be made.
    SlotTicket *ticketFor(size_t slot, Vehicle *vehicle);
    ErrorCode::ErrorCodeType refuseDisabled();
    BREMWidgetReq buildRequest(uint8_t widgetIndex, PayloadWidgetType type, int value) const;

    KivClient *kivClient;
    PayloadLink *payloadLink;
    VehicleCallBackHandler bremWidgetValuesDecodeHandler;
    VehicleCallBackHandler bremCommonicationDecodeHandler;
    // The two subscriptions ({callback, userData} each), as push bindings in a record that outlives
    // the module: a decode handler kept by a receive path may still be called after it went.
    std::shared_ptr<Pushes> pushes;
    UCBRetCodeHandler ucbHandler[UCB_SLOT_COUNT];
    // Which slots wait for an answer, under the process-wide slot lock.
    std::array<bool, UCB_SLOT_COUNT> slotBusy{};
};

static_assert(sizeof(BREMModule::BREMWidgetInfo) == 6, "widget record");
static_assert(sizeof(BREMModule::BREMWidgetReq) == 8, "widget request");
static_assert(sizeof(BREMModule::BREMWidgetRsp) == 3, "widget answer");

// The pipeline client of a position, on KX09 aircraft; made and deleted only through these.
KivClient *bremCreateKivClient(PayloadIndexType index);
void bremDestroyKivClient(KivClient *client);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_PAYLOAD_BREM_MODULE_H
