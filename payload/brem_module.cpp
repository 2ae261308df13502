/*
 * Turns widget settings and raw bytes for one payload position into link commands, and turns
 * answers and pushes back into user callbacks. A setting is packed into eight bytes and sent; the
 * synchronous call reads the reply itself, while the asynchronous one parks its callback in a slot
 * and sends a ticket along, which widgetAnswer redeems. Pushes reach static decoders that know
 * only the module's address and look up its subscriptions in a registry. The slot counter, the
 * ticket set and the registry are shared by all modules, so a module must take itself out of them
 * before it goes.
 */
#include "payload/brem_module.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "link/log.h"
#include "vehicle/callback_slots.h"
#include "vehicle/command_set.h"
#include "vehicle/push_binding.h"
#include "vehicle/vehicle.h"
#include "vehicle/internal/wire_bytes.h"

namespace KRO {
namespace ULKA {

namespace {

using EC = ErrorCode;

constexpr uint32_t kAsyncTryMs = 500;
constexpr uint16_t kAsyncRetries = 2;
constexpr size_t kWidgetHeaderSize = 2;
// Two single bytes and a 32-bit value. A push with 3 widgets therefore needs 2 + 6 * 3 = 20 bytes
// of payload.
constexpr size_t kWidgetRecordSize = 6;
// The result code is byte 2 of the answer, so three bytes must be there before it is read.
constexpr uint32_t kAnswerMinSize = 3;

// Guards the cycle counter and every module's slots (slotBusy, ucbHandler). Never held while a
// user callback runs.
std::mutex s_slotLock;
// Shared by the modules although each has its own slots: the search goes on from wherever the last
// claim of any module ended.
uint32_t s_ucbCounter = 0;

// The widget settings waiting for their answer, by module: a module that goes orphans its own,
// so an answer that comes later calls nothing.
PendingContexts &widgetAnswers() {
    static PendingContexts pending;
    return pending;
}

// Frame length without the entry that recvInfo.len also counts. A frame no longer than the entry
// gives 0 instead of wrapping round to a huge size.
size_t payloadLength(const RecvContainer &frame) {
    size_t len = frame.recvInfo.len > ACK::ENTRY_LENGTH_BASE ? frame.recvInfo.len - ACK::ENTRY_LENGTH_BASE : 0;
    // The container keeps at most its own bytes, whatever the frame claims.
    return std::min(len, ACK::MAX_RECV_DATA_SIZE);
}

}  // namespace

// What the link core carries from a widget setting to its answer: the slot it waits in. The
// slot stays the request's until this answer (or its time-out) frees it.
struct BREMModule::SlotTicket {
    BREMModule *module;
    size_t slot;
    Vehicle *vehicle;
};

// Held through a shared_ptr so that a decoder that has already fetched it can finish on valid
// bindings while the module is being deleted.
struct BREMModule::Pushes {
    PushBinding<BREMWidgetValuesUserCallback> widgetValues;
    PushBinding<BREMCommunicationUserCallback> communication;
};

namespace {
std::mutex s_pushesLock;  // guards the registry below; never held while a decoder calls out
}  // namespace

// The address serves only as a key and is never dereferenced, so it may belong to a module that is
// gone. The returned copy outlives the lock, which lets the decoders deliver without holding it.
std::shared_ptr<BREMModule::Pushes> BREMModule::livePushes(const void *module) {
    std::lock_guard<std::mutex> guard(s_pushesLock);
    auto &registry = pushRegistry();
    auto it = registry.find(module);
    return it != registry.end() ? it->second : nullptr;
}

// The caller must hold s_pushesLock for as long as it uses the returned reference.
std::map<const void *, std::shared_ptr<BREMModule::Pushes>> &BREMModule::pushRegistry() {
    static std::map<const void *, std::shared_ptr<Pushes>> registry;
    return registry;
}

BREMModule::BREMModule(PayloadLink *payloadLink, PayloadIndexType index, std::string name, bool enable)
    : PayloadBase(nullptr, index, std::move(name), enable),
      kivClient(nullptr),
      payloadLink(payloadLink),
      bremWidgetValuesDecodeHandler{widgetValueDecoder, this},
      bremCommonicationDecodeHandler{commonicationDataDecoder, this},
      pushes(std::make_shared<Pushes>()),
      ucbHandler{} {
    Vehicle *vehicle = payloadLink != nullptr ? payloadLink->getVehicle() : nullptr;
    if (vehicle != nullptr && vehicle->isKX09()) {
        kivClient = bremCreateKivClient(index);
    } else {
        ULKA_STATUS("KIV only support KX09, so kiv client will not be initialized here.");
    }
    std::lock_guard<std::mutex> guard(s_pushesLock);
    // Until this entry exists the decoders drop pushes for this address. It comes last, when the
    // members are ready.
    pushRegistry()[this] = pushes;
}

BREMModule::~BREMModule() {
    {
        // Erased first so that no new push can find the bindings while the old ones are wound up.
        // The lock is released before the waiting below, because a callback being waited for may
        // create or delete another module and need it.
        std::lock_guard<std::mutex> guard(s_pushesLock);
        pushRegistry().erase(this);
    }
    // A push or an answer being handled on another thread ends first; one on this thread (the
    // module deleted in its own callback) is not waited for and touches nothing of it after.
    pushes->widgetValues.ownerGone(this);
    pushes->communication.ownerGone(this);
    widgetAnswers().orphan(this);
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
    // Positions count from 0 here but from 1 in the request: position 2 is sent as 3.
    req.payloadNodeIndex = static_cast<uint8_t>(static_cast<uint32_t>(getIndex()) + 1);
    req.widgetInfo.type = static_cast<uint8_t>(type & 0xFF);
    req.widgetInfo.index = widgetIndex;
    req.widgetInfo.value = value;
    return req;
}

namespace {
// Written byte by byte, so padding in the struct cannot reach the wire. The unsigned cast keeps
// the bits of a negative value: -1 goes out as 0xFFFFFFFF.
void packRequest(const BREMModule::BREMWidgetReq &req, uint8_t out[8]) {
    out[0] = req.funcIndex;
    out[1] = req.payloadNodeIndex;
    out[2] = req.widgetInfo.type;
    out[3] = req.widgetInfo.index;
    le::write32(out + 4, static_cast<uint32_t>(req.widgetInfo.value));
}
}  // namespace

// No answer, a reply to another command and a record not marked updated all come back as
// ReqTimeout. An answer too short to hold a result code gives UnpackDataMismatch.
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
    // Read as the full answer type only now that set and id match; before that, just the leading
    // entry may be relied on.
    const auto *rsp = static_cast<const ACK::ExtendedFunctionRsp *>(reply);
    const size_t len = rsp->info.len > ACK::ENTRY_LENGTH_BASE ? rsp->info.len - ACK::ENTRY_LENGTH_BASE : 0;
    if (!rsp->updated) return EC::SysCommonErr::ReqTimeout;
    if (len > 2 && rsp->info.buf != nullptr) return EC::getErrorCode(EC::BREMModule, EC::BREMCommon, rsp->info.buf[2]);
    return EC::SysCommonErr::UnpackDataMismatch;
}

// Takes the next free slot after the last one claimed. UCB_SLOT_COUNT tries visit each slot once,
// so false means that all of this module's slots are waiting. With the counter at 0 and slot 1
// busy, slot 2 is taken. A null callback takes a slot as well.
bool BREMModule::claimSlot(UserCallBackType cb, UserData userData, size_t &slot) {
    std::lock_guard<std::mutex> guard(s_slotLock);
    for (size_t tries = 0; tries < UCB_SLOT_COUNT; ++tries) {
        s_ucbCounter = (s_ucbCounter + 1) % UCB_SLOT_COUNT;
        if (slotBusy[s_ucbCounter]) continue;
        slot = s_ucbCounter;
        slotBusy[slot] = true;
        ucbHandler[slot] = UCBRetCodeHandler{cb, userData};
        return true;
    }
    return false;
}

// The pointer is cast back to UserCallBackType, so it must have been made from one. Null means
// that no slot was free.
BREMModule::UCBRetCodeHandler *BREMModule::allocUCBHandler(void *callback, void *userData) {
    size_t slot = 0;
    if (!claimSlot(reinterpret_cast<UserCallBackType>(callback), userData, slot)) return nullptr;
    return &ucbHandler[slot];
}

BREMModule::SlotTicket *BREMModule::ticketFor(size_t slot, Vehicle *vehicle) {
    auto *ticket = new (std::nothrow) SlotTicket{this, slot, vehicle};
    if (ticket == nullptr) {
        // The slot is given back here, so the caller only has to report the failure. Otherwise it
        // would stay busy with no answer to free it.
        std::lock_guard<std::mutex> guard(s_slotLock);
        slotBusy[slot] = false;
        ucbHandler[slot] = UCBRetCodeHandler{nullptr, nullptr};
        return nullptr;
    }
    // Registered before the request is sent, because the answer may come at once on another thread
    // and widgetAnswer drops a ticket that begin does not accept.
    widgetAnswers().add(this, ticket);
    return ticket;
}

// Returns nothing, so refusals are reported through the callback too, on the caller's thread and
// before this method returns.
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
    // The vehicle is tested first, so a missing one never costs a slot.
    if (vehicle == nullptr || !claimSlot(UserCallBack, userData, slot)) {
        if (UserCallBack != nullptr) UserCallBack(EC::SysCommonErr::AllocMemoryFailed, userData);
        return;
    }
    SlotTicket *ticket = ticketFor(slot, vehicle);
    if (ticket == nullptr) {
        if (UserCallBack != nullptr) UserCallBack(EC::SysCommonErr::AllocMemoryFailed, userData);
        return;
    }
    // From here on the ticket belongs to widgetAnswer, which may already have deleted it when this
    // call returns.
    payloadLink->sendAsyncWithStatus(OpenProtocolCMD::CMDSet::Control::extendedFunction, data, sizeof data,
                                     widgetAnswer, ticket, kAsyncTryMs, kAsyncRetries);
}

void BREMModule::widgetAnswer(const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData, E_UlkaStat status) {
    auto *ticket = static_cast<SlotTicket *>(userData);
    if (ticket == nullptr) return;
    if (!widgetAnswers().begin(ticket)) {
        // Its module has gone meanwhile.
        delete ticket;
        return;
    }
    // The callback is copied out and the slot freed before the callback runs. It may then start
    // another setting, which takes s_slotLock again; std::mutex cannot be locked twice by one
    // thread.
    UCBRetCodeHandler ucb{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> guard(s_slotLock);
        BREMModule *module = ticket->module;
        if (ticket->slot < UCB_SLOT_COUNT && module->slotBusy[ticket->slot]) {
            ucb = module->ucbHandler[ticket->slot];
            module->slotBusy[ticket->slot] = false;
            module->ucbHandler[ticket->slot] = UCBRetCodeHandler{nullptr, nullptr};
        }
    }
    // Until end, a destruction on another thread waits for this call; one from inside the
    // callback does not, and nothing of the module is touched after it.
    if (ucb.UserCallBack != nullptr) {
        if (status == ULKA_STAT_OK && cmdInfo != nullptr) {
            BREMSetWidgetDecoder(ticket->vehicle, recvFrameAdapting(*cmdInfo, cmdData), &ucb);
        } else {
            ucb.UserCallBack(EC::getLinkerErrorCode(status), ucb.userData);
        }
    }
    // The ticket is deleted only after end, since the pending set knows it by address and that
    // address could be reused once freed.
    widgetAnswers().end(ticket);
    delete ticket;
}

// Calls the user once on either path: a payload of 3 bytes or more passes on the code in byte 2,
// and one of 2 bytes gives UnpackDataMismatch.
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
    // Bound with this module as owner, which is what unbind, ownerGone and the check in the
    // decoder go by.
    pushes->widgetValues.bind(this, cb, userData);
    return EC::SysCommonErr::Success;
}

ErrorCode::ErrorCodeType BREMModule::unsubscribeWidgetValues() {
    if (!getEnable()) return refuseDisabled();
    pushes->widgetValues.unbind(this);
    return EC::SysCommonErr::Success;
}

ErrorCode::ErrorCodeType BREMModule::subscribeBREMCommonication(BREMCommunicationUserCallback cb, UserData userData) {
    if (!getEnable()) return refuseDisabled();
    if (cb == nullptr) {
        ULKA_ERROR("The user callback is null value.");
        return EC::SysCommonErr::UserCallbackInvalid;
    }
    pushes->communication.bind(this, cb, userData);
    return EC::SysCommonErr::Success;
}

ErrorCode::ErrorCodeType BREMModule::unsubscribeBREMCommonication() {
    if (!getEnable()) return refuseDisabled();
    pushes->communication.unbind(this);
    return EC::SysCommonErr::Success;
}

VehicleCallBackHandler *BREMModule::getSubscribeWidgetValuesHandler() {
    if (!getEnable()) {
        refuseDisabled();
        return nullptr;
    }
    return &bremWidgetValuesDecodeHandler;
}

// The handler pairs the static decoder with this module's address, and that address comes back to
// the decoder as userData.
VehicleCallBackHandler *BREMModule::getCommunicationHandler() {
    if (!getEnable()) {
        refuseDisabled();
        return nullptr;
    }
    return &bremCommonicationDecodeHandler;
}

ErrorCode::ErrorCodeType BREMModule::sendDataToBREM(uint8_t *data, uint16_t length) {
    if (!getEnable()) return refuseDisabled();
    // Exactly MAX_PASS_THROUGH_SIZE bytes are accepted and one more is refused. Null data is
    // allowed only with length 0.
    if (length > MAX_PASS_THROUGH_SIZE || (data == nullptr && length > 0)) {
        ULKA_ERROR("Pass-through takes at most %d bytes, not %d.", MAX_PASS_THROUGH_SIZE, static_cast<int>(length));
        return EC::SysCommonErr::InstInitParamInvalid;
    }
    if (payloadLink == nullptr) return EC::SysCommonErr::UndefinedError;
    return EC::getLinkerErrorCode(payloadLink->sendToBREM(data, length));
}

void BREMModule::widgetValueDecoder(Vehicle *vehicle, RecvContainer recvFrame, UserData userData) {
    (void)vehicle;
    if (userData == nullptr) {
        ULKA_ERROR("userData is not a valid value");
        return;
    }
    // Only the module's address is known here; a module that went has no subscriptions left.
    const std::shared_ptr<Pushes> subscribed = livePushes(userData);
    if (subscribed == nullptr) return;
    const size_t len = payloadLength(recvFrame);
    const uint8_t *data = recvFrame.recvData.raw_ack_array;
    // The order matters: with fewer than 2 bytes the count in data[1] is not there, and the
    // unsigned subtraction would wrap. A count of 3 is refused with 19 bytes and accepted with 20;
    // bytes beyond the last record are ignored.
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
        // The cast restores the sign, so 0xFFFFFFFF is handed over as -1.
        BREMWidgetInfo w{rec[0], rec[1], static_cast<int32_t>(le::read32(rec + 2))};
        ULKA_DEBUG("widget index:%d type:%d value:%d", w.index, w.type, static_cast<int>(w.value));
        widgets.push_back(w);
    }
    // The owner is compared as well, so only a subscription made by the module this push was
    // addressed to is called.
    subscribed->widgetValues.deliver([&](const PushBinding<BREMWidgetValuesUserCallback>::Entry &to) {
        if (to.callback != nullptr && to.owner == userData) to.callback(widgets, to.userData);
    });
}

void BREMModule::commonicationDataDecoder(Vehicle *vehicle, RecvContainer recvFrame, UserData userData) {
    (void)vehicle;
    if (userData == nullptr) {
        ULKA_ERROR("userData is not a valid value");
        return;
    }
    const std::shared_ptr<Pushes> subscribed = livePushes(userData);
    if (subscribed == nullptr) return;
    // An empty push is delivered too, with length 0. The cast relies on MAX_RECV_DATA_SIZE fitting
    // into 16 bits.
    const auto length = static_cast<uint16_t>(payloadLength(recvFrame));
    subscribed->communication.deliver([&](const PushBinding<BREMCommunicationUserCallback>::Entry &to) {
        if (to.callback != nullptr && to.owner == userData) {
            // The user gets a pointer into the received frame, not a copy, and must copy whatever
            // is needed after the callback returns.
            to.callback(recvFrame.recvData.raw_ack_array, length, to.userData);
        }
    });
}

}  // namespace ULKA
}  // namespace KRO
