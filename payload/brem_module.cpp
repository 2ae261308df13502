#include "payload/brem_module.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "link/log.h"
#include "vehicle/command_set.h"
#include "vehicle/vehicle.h"
#include "vehicle/wire_bytes.h"

namespace KRO {
namespace ULKA {

namespace {

using EC = ErrorCode;

constexpr uint32_t kAsyncTryMs = 500;
constexpr uint16_t kAsyncRetries = 2;
constexpr size_t kWidgetHeaderSize = 2;
constexpr size_t kWidgetRecordSize = 6;
constexpr uint32_t kAnswerMinSize = 3;

// Guards the cycle counter, the live-module table and every module's slot bookkeeping
// (slotBusy, slotToken, ucbHandler). Never held while a user callback runs. Lock order: this
// lock, then a module's userHandlerLock.
std::mutex s_slotLock;
uint32_t s_ucbCounter = 0;
uint32_t s_nextToken = 1;
uint32_t s_nextModuleId = 1;
std::map<uint32_t, BREMModule *> s_liveModules;

bool isLive(const BREMModule *module) {
    for (const auto &entry : s_liveModules) {
        if (entry.second == module) return true;
    }
    return false;
}

size_t payloadLength(const RecvContainer &frame) {
    size_t len = frame.recvInfo.len > ACK::ENTRY_LENGTH_BASE ? frame.recvInfo.len - ACK::ENTRY_LENGTH_BASE : 0;
    // The container keeps at most its own bytes, whatever the frame claims.
    return std::min(len, ACK::MAX_RECV_DATA_SIZE);
}

}  // namespace

// What the link core carries from a widget setting to its answer: which slot of which module,
// claimed for which request. A late answer for a slot since claimed again finds another token.
struct BREMModule::SlotTicket {
    uint32_t moduleId;
    size_t slot;
    uint32_t token;
    Vehicle *vehicle;
};

BREMModule::BREMModule(PayloadLink *payloadLink, PayloadIndexType index, std::string name, bool enable)
    : PayloadBase(nullptr, index, std::move(name), enable),
      kivClient(nullptr),
      payloadLink(payloadLink),
      bremWidgetValuesDecodeHandler{widgetValueDecoder, this},
      bremCommonicationDecodeHandler{commonicationDataDecoder, this},
      bremWidgetValuesUserHandler{nullptr, nullptr},
      bremCommonicationUserHandler{nullptr, nullptr},
      ucbHandler{},
      moduleId(0) {
    Vehicle *vehicle = payloadLink != nullptr ? payloadLink->getVehicle() : nullptr;
    if (vehicle != nullptr && vehicle->isKX09()) {
        kivClient = bremCreateKivClient(index);
    } else {
        ULKA_STATUS("KIV only support KX09, so kiv client will not be initialized here.");
    }
    std::lock_guard<std::mutex> guard(s_slotLock);
    moduleId = s_nextModuleId++;
    s_liveModules[moduleId] = this;
}

BREMModule::~BREMModule() {
    {
        std::lock_guard<std::mutex> guard(s_slotLock);
        s_liveModules.erase(moduleId);
    }
    bremDestroyKivClient(kivClient);
    kivClient = nullptr;
}

ErrorCode::ErrorCodeType BREMModule::refuseDisabled() {
    ULKA_ERROR("BREM module [%d] is not initialized, this function is not supported now.", static_cast<int>(getIndex()));
    return EC::SysCommonErr::ReqNotSupported;
}

BREMModule::BREMWidgetReq BREMModule::buildRequest(uint8_t widgetIndex, PayloadWidgetType type, int value) const {
    BREMWidgetReq req{};
    req.funcIndex = FUNCTION_SET_BREM_1_0_WIDGET_VALUE;
    req.payloadNodeIndex = static_cast<uint8_t>(static_cast<uint32_t>(getIndex()) + 1);
    req.widgetInfo.type = static_cast<uint8_t>(type & 0xFF);
    req.widgetInfo.index = widgetIndex;
    req.widgetInfo.value = value;
    return req;
}

namespace {
void packRequest(const BREMModule::BREMWidgetReq &req, uint8_t out[8]) {
    out[0] = req.funcIndex;
    out[1] = req.payloadNodeIndex;
    out[2] = req.widgetInfo.type;
    out[3] = req.widgetInfo.index;
    le::write32(out + 4, static_cast<uint32_t>(req.widgetInfo.value));
}
}  // namespace

ErrorCode::ErrorCodeType BREMModule::configureWidgetValueSync(uint8_t widgetIndex, PayloadWidgetType type, int value,
                                                              int timeout) {
    uint8_t data[8];
    packRequest(buildRequest(widgetIndex, type, value), data);
    if (!getEnable()) return EC::SysCommonErr::ReqNotSupported;
    if (payloadLink == nullptr) return EC::SysCommonErr::UndefinedError;
    void *reply = payloadLink->sendSync(OpenProtocolCMD::CMDSet::Control::extendedFunction, data, sizeof data, timeout);
    if (reply == nullptr) return EC::SysCommonErr::ReqTimeout;
    // Every reply record begins with its entry; only an answer carries the command's own set and id.
    const auto *entry = static_cast<const ACK::Entry *>(reply);
    if (entry->cmd_set != OpenProtocolCMD::CMDSet::Control::extendedFunction[0] ||
        entry->cmd_id != OpenProtocolCMD::CMDSet::Control::extendedFunction[1]) {
        return EC::SysCommonErr::ReqTimeout;
    }
    const auto *rsp = static_cast<const ACK::ExtendedFunctionRsp *>(reply);
    const size_t len = rsp->info.len > ACK::ENTRY_LENGTH_BASE ? rsp->info.len - ACK::ENTRY_LENGTH_BASE : 0;
    if (!rsp->updated) return EC::SysCommonErr::ReqTimeout;
    if (len > 2 && rsp->info.buf != nullptr) return EC::getErrorCode(EC::BREMModule, EC::BREMCommon, rsp->info.buf[2]);
    return EC::SysCommonErr::UnpackDataMismatch;
}

bool BREMModule::claimSlot(UserCallBackType cb, UserData userData, size_t &slot, uint32_t &token) {
    std::lock_guard<std::mutex> guard(s_slotLock);
    for (size_t tries = 0; tries < UCB_SLOT_COUNT; ++tries) {
        s_ucbCounter = (s_ucbCounter + 1) % UCB_SLOT_COUNT;
        if (slotBusy[s_ucbCounter]) continue;
        slot = s_ucbCounter;
        token = s_nextToken++;
        if (s_nextToken == 0) s_nextToken = 1;
        slotBusy[slot] = true;
        slotToken[slot] = token;
        ucbHandler[slot] = UCBRetCodeHandler{cb, userData};
        return true;
    }
    return false;
}

BREMModule::UCBRetCodeHandler *BREMModule::allocUCBHandler(void *callback, void *userData) {
    size_t slot = 0;
    uint32_t token = 0;
    if (!claimSlot(reinterpret_cast<UserCallBackType>(callback), userData, slot, token)) return nullptr;
    return &ucbHandler[slot];
}

void BREMModule::configureWidgetValueAsync(uint8_t widgetIndex, PayloadWidgetType type, int value,
                                           UserCallBackType UserCallBack, UserData userData) {
    uint8_t data[8];
    packRequest(buildRequest(widgetIndex, type, value), data);
    if (!getEnable()) {
        if (UserCallBack != nullptr) UserCallBack(EC::SysCommonErr::ReqNotSupported, userData);
        return;
    }
    Vehicle *vehicle = payloadLink != nullptr ? payloadLink->getVehicle() : nullptr;
    size_t slot = 0;
    uint32_t token = 0;
    if (vehicle == nullptr || !claimSlot(UserCallBack, userData, slot, token)) {
        if (UserCallBack != nullptr) UserCallBack(EC::SysCommonErr::AllocMemoryFailed, userData);
        return;
    }
    auto *ticket = new (std::nothrow) SlotTicket{moduleId, slot, token, vehicle};
    if (ticket == nullptr) {
        {
            std::lock_guard<std::mutex> guard(s_slotLock);
            slotBusy[slot] = false;
        }
        if (UserCallBack != nullptr) UserCallBack(EC::SysCommonErr::AllocMemoryFailed, userData);
        return;
    }
    payloadLink->sendAsyncWithStatus(OpenProtocolCMD::CMDSet::Control::extendedFunction, data, sizeof data,
                                     widgetAnswer, ticket, kAsyncTryMs, kAsyncRetries);
}

void BREMModule::widgetAnswer(const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData, E_UlkaStat status) {
    auto *ticket = static_cast<SlotTicket *>(userData);
    if (ticket == nullptr) return;
    UCBRetCodeHandler ucb{nullptr, nullptr};
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(s_slotLock);
        auto it = s_liveModules.find(ticket->moduleId);
        if (it != s_liveModules.end()) {
            BREMModule *module = it->second;
            if (module->slotBusy[ticket->slot] && module->slotToken[ticket->slot] == ticket->token) {
                ucb = module->ucbHandler[ticket->slot];
                module->slotBusy[ticket->slot] = false;
                module->ucbHandler[ticket->slot] = UCBRetCodeHandler{nullptr, nullptr};
                found = true;
            }
        }
    }
    Vehicle *vehicle = ticket->vehicle;
    delete ticket;
    if (!found || ucb.UserCallBack == nullptr) return;
    if (status == ULKA_STAT_OK && cmdInfo != nullptr) {
        BREMSetWidgetDecoder(vehicle, recvFrameAdapting(*cmdInfo, cmdData), &ucb);
    } else {
        ucb.UserCallBack(EC::getLinkerErrorCode(status), ucb.userData);
    }
}

void BREMModule::BREMSetWidgetDecoder(Vehicle *vehicle, RecvContainer recvFrame, UCBRetCodeHandler *ucb) {
    (void)vehicle;
    if (ucb == nullptr || ucb->UserCallBack == nullptr) return;
    const size_t len = payloadLength(recvFrame);
    if (len >= kAnswerMinSize) {
        ucb->UserCallBack(EC::getErrorCode(EC::BREMModule, EC::BREMCommon, recvFrame.recvData.raw_ack_array[2]),
                          ucb->userData);
        return;
    }
    ULKA_ERROR("ACK is exception, data len %d (expect >= %d)\n", static_cast<int>(len), static_cast<int>(kAnswerMinSize));
    ucb->UserCallBack(EC::SysCommonErr::UnpackDataMismatch, ucb->userData);
}

ErrorCode::ErrorCodeType BREMModule::subscribeBREMWidgetValues(BREMWidgetValuesUserCallback cb, UserData userData) {
    if (!getEnable()) return refuseDisabled();
    if (cb == nullptr) {
        ULKA_ERROR("The user callback is null value.");
        return EC::SysCommonErr::UserCallbackInvalid;
    }
    std::lock_guard<std::mutex> guard(userHandlerLock);
    bremWidgetValuesUserHandler = BREMWidgetValuesUserHandler{cb, userData};
    return EC::SysCommonErr::Success;
}

ErrorCode::ErrorCodeType BREMModule::unsubscribeWidgetValues() {
    if (!getEnable()) return refuseDisabled();
    std::lock_guard<std::mutex> guard(userHandlerLock);
    bremWidgetValuesUserHandler = BREMWidgetValuesUserHandler{nullptr, nullptr};
    return EC::SysCommonErr::Success;
}

ErrorCode::ErrorCodeType BREMModule::subscribeBREMCommonication(BREMCommunicationUserCallback cb, UserData userData) {
    if (!getEnable()) return refuseDisabled();
    if (cb == nullptr) {
        ULKA_ERROR("The user callback is null value.");
        return EC::SysCommonErr::UserCallbackInvalid;
    }
    std::lock_guard<std::mutex> guard(userHandlerLock);
    bremCommonicationUserHandler = BREMCommonicationUserHandler{cb, userData};
    return EC::SysCommonErr::Success;
}

ErrorCode::ErrorCodeType BREMModule::unsubscribeBREMCommonication() {
    if (!getEnable()) return refuseDisabled();
    std::lock_guard<std::mutex> guard(userHandlerLock);
    bremCommonicationUserHandler = BREMCommonicationUserHandler{nullptr, nullptr};
    return EC::SysCommonErr::Success;
}

VehicleCallBackHandler *BREMModule::getSubscribeWidgetValuesHandler() {
    if (!getEnable()) {
        refuseDisabled();
        return nullptr;
    }
    return &bremWidgetValuesDecodeHandler;
}

VehicleCallBackHandler *BREMModule::getCommunicationHandler() {
    if (!getEnable()) {
        refuseDisabled();
        return nullptr;
    }
    return &bremCommonicationDecodeHandler;
}

ErrorCode::ErrorCodeType BREMModule::sendDataToBREM(uint8_t *data, uint16_t length) {
    if (!getEnable()) return refuseDisabled();
    if (length > MAX_PASS_THROUGH_SIZE || (data == nullptr && length > 0)) {
        ULKA_ERROR("Pass-through takes at most %d bytes, not %d.", MAX_PASS_THROUGH_SIZE, static_cast<int>(length));
        return EC::SysCommonErr::InstInitParamInvalid;
    }
    if (payloadLink == nullptr) return EC::SysCommonErr::UndefinedError;
    return EC::getLinkerErrorCode(payloadLink->sendToBREM(data, length));
}

void BREMModule::widgetValueDecoder(Vehicle *vehicle, RecvContainer recvFrame, UserData userData) {
    (void)vehicle;
    auto *module = static_cast<BREMModule *>(userData);
    if (module == nullptr) {
        ULKA_ERROR("userData is not a valid value");
        return;
    }
    BREMWidgetValuesUserHandler handler;
    {
        // Under the slot lock a destroyed module cannot be dereferenced: its destructor takes it.
        std::lock_guard<std::mutex> guard(s_slotLock);
        if (!isLive(module)) return;
        std::lock_guard<std::mutex> handlerGuard(module->userHandlerLock);
        handler = module->bremWidgetValuesUserHandler;
    }
    const size_t len = payloadLength(recvFrame);
    const uint8_t *data = recvFrame.recvData.raw_ack_array;
    if (len < kWidgetHeaderSize || data[1] > MAX_WIDGETS_PER_PUSH ||
        len - kWidgetHeaderSize < kWidgetRecordSize * data[1]) {
        ULKA_ERROR("Received wrong data length.");
        return;
    }
    const uint8_t total = data[0];
    const uint8_t local = data[1];
    ULKA_DEBUG("widget count: (%d/%d)", local, total);
    std::vector<BREMWidgetInfo> widgets;
    widgets.reserve(local);
    for (size_t i = 0; i < local; ++i) {
        const uint8_t *rec = data + kWidgetHeaderSize + kWidgetRecordSize * i;
        BREMWidgetInfo w{rec[0], rec[1], static_cast<int32_t>(le::read32(rec + 2))};
        ULKA_DEBUG("widget index:%d type:%d value:%d", w.index, w.type, static_cast<int>(w.value));
        widgets.push_back(w);
    }
    if (handler.callback != nullptr) handler.callback(widgets, handler.userData);
}

void BREMModule::commonicationDataDecoder(Vehicle *vehicle, RecvContainer recvFrame, UserData userData) {
    (void)vehicle;
    auto *module = static_cast<BREMModule *>(userData);
    if (module == nullptr) {
        ULKA_ERROR("userData is not a valid value");
        return;
    }
    BREMCommonicationUserHandler handler;
    {
        std::lock_guard<std::mutex> guard(s_slotLock);
        if (!isLive(module)) return;
        std::lock_guard<std::mutex> handlerGuard(module->userHandlerLock);
        handler = module->bremCommonicationUserHandler;
    }
    if (handler.callback != nullptr) {
        handler.callback(recvFrame.recvData.raw_ack_array, static_cast<uint16_t>(payloadLength(recvFrame)),
                         handler.userData);
    }
}

}  // namespace ULKA
}  // namespace KRO
