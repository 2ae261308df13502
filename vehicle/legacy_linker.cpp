#include "vehicle/legacy_linker.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "link/log.h"
#include "link/request.h"
#include "vehicle/callback_slots.h"
#include "vehicle/push_binding.h"
#include "vehicle/internal/task_handover.h"
#include "vehicle/internal/wire_bytes.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

using CMDSet = OpenProtocolCMD::CMDSet;

constexpr uint32_t kC7TEnableIntervalMs = 500;
constexpr uint32_t kTaskStackSize = 1024;
constexpr uint8_t kC7TEnableData = 2;

bool isCmd(uint8_t cmdSet, uint8_t cmdId, const uint8_t *cmd) {
    return cmdSet == cmd[0] && cmdId == cmd[1];
}

// The twelve push slots, shared by every LegacyLinker of the process. Each slot's item names the
// slot's binding {callback, user data, Vehicle}, never a Vehicle: the callback runs with no lock
// held, may bind its own slot again from inside (the next push sees it), and a Vehicle that goes
// unbinds, so no later push reaches it, also where the engine refuses a new table (its receive
// task). Items, handles and bindings never move, so the link core may keep pointers to them.
struct PushSlots {
    CmdListData cmdListData[LEGACY_PUSH_SLOT_COUNT];
    PushBinding<VehicleCallBack> binding[LEGACY_PUSH_SLOT_COUNT];
    // Stand-ins registered over a slot that is unbound: same command, no handler.
    T_RecvCmdItem emptyItem[LEGACY_PUSH_SLOT_COUNT];
    // Whether the engine holds the slot's own table (not the stand-in).
    std::atomic<bool> registered[LEGACY_PUSH_SLOT_COUNT];
};

E_UlkaStat relayLegacyPush(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                           void *userData) {
    auto *binding = static_cast<PushBinding<VehicleCallBack> *>(userData);
    E_UlkaStat stat = ULKA_STAT_ERR_PARAM;
    const bool bound = binding->deliver([&](const PushBinding<VehicleCallBack>::Entry &e) {
        legacyAdaptingData context{e.callback, e.userData, static_cast<Vehicle *>(const_cast<void *>(e.owner))};
        stat = legacyAdaptingRegisterCB(cmdHandle, cmdInfo, cmdData, &context);
    });
    if (!bound) {
        // Cleared by a new LegacyLinker while the table stays registered.
        legacyAdaptingData none{};
        stat = legacyAdaptingRegisterCB(cmdHandle, cmdInfo, cmdData, &none);
    }
    return stat;
}

PushSlots g_pushSlots;

// The contexts of callback sends still waiting for their answer, by linker: a linker that goes
// orphans its own, so an answer that comes later never reaches its Vehicle.
PendingContexts &pendingSends() {
    static PendingContexts pending;
    return pending;
}

// Items and the pointers into the slot table are filled once the table has its final address.
struct PushSlotWiring {
    PushSlotWiring() {
        static const uint8_t *const commands[LEGACY_PUSH_SLOT_COUNT] = {
            CMDSet::Broadcast::subscribe,        CMDSet::Broadcast::broadcast,        CMDSet::Broadcast::fromMobile,
            CMDSet::Broadcast::fromPayload,      CMDSet::Broadcast::waypoint,         CMDSet::HardwareSync::ppsNMEAGPSGSA,
            CMDSet::HardwareSync::ppsNMEAGPSRMC, CMDSet::HardwareSync::ppsNMEARTKGSA, CMDSet::HardwareSync::ppsNMEARTKRMC,
            CMDSet::HardwareSync::ppsUTCTime,    CMDSet::HardwareSync::ppsUTCFCTimeRef, CMDSet::HardwareSync::ppsSource,
        };
        for (size_t i = 0; i < LEGACY_PUSH_SLOT_COUNT; ++i) {
            T_RecvCmdItem item{};
            item.host = 0;
            item.device = 0;
            item.cmdSet = commands[i][0];
            item.cmdId = commands[i][1];
            item.mask = MASK_HOST_XXXXXX_SET_ID;
            item.userData = nullptr;
            item.pFunc = nullptr;
            g_pushSlots.emptyItem[i] = item;
            CmdListData &slot = g_pushSlots.cmdListData[i];
            slot.cmdItemList = item;
            slot.cmdItemList.userData = &g_pushSlots.binding[i];
            slot.cmdItemList.pFunc = relayLegacyPush;
            slot.recvCmdHandle.cmdList = &slot.cmdItemList;
            slot.recvCmdHandle.protoType = PROTOCOL_SDK;
            slot.recvCmdHandle.cmdCount = 1;
            g_pushSlots.registered[i] = false;
        }
    }
} g_pushSlotWiring;

}  // namespace

RecvContainer recvFrameAdapting(const T_CmdInfo &cmdInfo, const uint8_t *cmdData) {
    RecvContainer container;
    std::memset(&container, 0, sizeof container);
    container.dispatchInfo.isAck = true;
    container.dispatchInfo.isCallback = true;
    container.dispatchInfo.callbackID = 0;
    container.recvInfo.cmd_set = cmdInfo.cmdSet;
    container.recvInfo.cmd_id = cmdInfo.cmdId;
    if (cmdInfo.dataLen > 0 && cmdData != nullptr) {
        // The link core hands over up to 1024 bytes; the container keeps what fits, while len
        // keeps telling the full length.
        size_t kept = std::min<size_t>(cmdInfo.dataLen, ACK::MAX_RECV_DATA_SIZE);
        std::memcpy(container.recvData.raw_ack_array, cmdData, kept);
        container.recvInfo.len = static_cast<uint16_t>(cmdInfo.dataLen + ACK::ENTRY_LENGTH_BASE);
    } else {
        container.recvInfo.len = ACK::ENTRY_LENGTH_BASE;
    }
    container.recvInfo.buf = const_cast<uint8_t *>(cmdData);
    container.recvInfo.seqNumber = static_cast<uint8_t>(cmdInfo.seqNum & 0xFF);
    container.recvInfo.version = 0;
    return container;
}

void legacyAdaptingAsyncCB(const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData,
                           E_UlkaStat ackStat) {
    auto *context = static_cast<legacyAdaptingData *>(userData);
    if (context != nullptr && !pendingSends().begin(context)) {
        // Its linker and Vehicle have gone meanwhile.
        delete context;
        return;
    }
    if (ackStat == ULKA_STAT_OK) {
        if (cmdInfo != nullptr && context != nullptr && context->cb != nullptr && context->vehicle != nullptr) {
            context->cb(context->vehicle, recvFrameAdapting(*cmdInfo, cmdData), context->udata);
        } else {
            ULKA_ERROR("Parameter invalid.");
        }
    } else if (ackStat == ULKA_STAT_ERR_TIMEOUT) {
        ULKA_ERROR("wait for callback time out.");
    } else {
        ULKA_ERROR("wait for callback error.");
    }
    if (context != nullptr) pendingSends().end(context);
    delete context;
}

E_UlkaStat legacyAdaptingRegisterCB(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo,
                                    const uint8_t *cmdData, void *userData) {
    (void)cmdHandle;
    // The slots hand over a copy of their binding's entry, so nothing here is shared.
    const auto *context = static_cast<const legacyAdaptingData *>(userData);
    if (cmdInfo == nullptr || context == nullptr || context->vehicle == nullptr) {
        ULKA_ERROR("Parameter invalid.");
        return ULKA_STAT_ERR_PARAM;
    }
    if (context->cb != nullptr) {
        context->cb(context->vehicle, recvFrameAdapting(*cmdInfo, cmdData), context->udata);
    }
    return ULKA_STAT_OK;
}

LegacyLinker::LegacyLinker(Vehicle *vehicle)
    : vehicle(vehicle),
      rawVersionACK{},
      ackErrorCode{},
      droneVersionACK{},
      hotpointStartACK{},
      hotpointReadACK{},
      waypointInitACK{},
      waypointIndexACK{},
      wayPoint2CommonRspACK{},
      waypointAddPointACK{},
      mfioGetACK{},
      extendedFunctionRspAck{},
      paramAck{},
      setHomeLocationAck{},
      heartBeatAck{},
      legacyC7TEnableHandle(nullptr),
      c7tTask(new C7TTaskContext) {
    // Callbacks bound before are dropped; the slots' tables stay registered.
    for (auto &binding : g_pushSlots.binding) binding.unbind();
    c7tTask->linker = vehicle != nullptr ? vehicle->linker : nullptr;
    initC7TEnableThread();
}

LegacyLinker::~LegacyLinker() {
    C7TTaskContext *context = c7tTask;
    c7tTask = nullptr;
    context->stop = true;
    stopTaskOrHandOver(legacyC7TEnableHandle, "Legacy C7T Enable", [context] { delete context; });
    legacyC7TEnableHandle = nullptr;
    unbindPushSlots();
    settlePendingSends();
}

void LegacyLinker::settlePendingSends() { pendingSends().orphan(this); }

size_t LegacyLinker::pendingSendCount() { return pendingSends().outstanding(this); }

T_CmdInfo LegacyLinker::buildRequest(const uint8_t *cmd, size_t len, uint8_t needAck) const {
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_FC_UART, 0, 0, cmd[0], cmd[1], static_cast<uint32_t>(len),
                                      static_cast<E_UlkaCommandNeedAckType>(needAck));
    info.encType = (vehicle != nullptr && vehicle->getEncryption()) ? 1 : 0;
    return info;
}

E_UlkaStat LegacyLinker::send(const uint8_t *cmd, void *pdata, size_t len) {
    if (cmd == nullptr || vehicle == nullptr || vehicle->linker == nullptr) return ULKA_STAT_ERR_PARAM;
    T_CmdInfo info = buildRequest(cmd, len, ULKA_COMMAND_NEED_ACK_NO_NEED);
    return vehicle->linker->send(&info, static_cast<const uint8_t *>(pdata));
}

void LegacyLinker::sendAsync(const uint8_t *cmd, void *pdata, size_t len, int timeout, int retry_time,
                             VehicleCallBack callback, UserData userData) {
    if (cmd == nullptr || vehicle == nullptr || vehicle->linker == nullptr) {
        ULKA_ERROR("Parameter invalid.");
        return;
    }
    T_CmdInfo info = buildRequest(cmd, len, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    auto *context = new (std::nothrow) legacyAdaptingData{callback, userData, vehicle};
    if (context == nullptr) {
        ULKA_ERROR("wait for callback error.");
        return;
    }
    // The link core calls legacyAdaptingAsyncCB exactly once, which frees the context.
    pendingSends().add(this, context);
    vehicle->linker->sendAsync(&info, static_cast<const uint8_t *>(pdata), legacyAdaptingAsyncCB, context,
                               static_cast<uint32_t>(timeout), static_cast<uint16_t>(retry_time));
}

void *LegacyLinker::sendSync(const uint8_t *cmd, void *pdata, size_t len, int timeout, int retry_time) {
    T_CmdInfo ackInfo{};
    ackInfo.cmdSet = 0xFF;
    ackInfo.cmdId = 0xFF;
    uint8_t ackData[LEGACY_MAX_REPLY_SIZE] = {};
    E_UlkaStat ret = ULKA_STAT_ERR_PARAM;
    if (cmd != nullptr && vehicle != nullptr && vehicle->linker != nullptr) {
        T_CmdInfo info = buildRequest(cmd, len, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
        ret = vehicle->linker->sendSync(&info, static_cast<const uint8_t *>(pdata), &ackInfo, ackData,
                                        static_cast<uint32_t>(timeout), static_cast<uint16_t>(retry_time));
    }
    if (ret != ULKA_STAT_OK) {
        // Only an answer fills the reply descriptor.
        ackInfo = T_CmdInfo{};
        ackInfo.cmdSet = 0xFF;
        ackInfo.cmdId = 0xFF;
    }
    RecvContainer frame = recvFrameAdapting(ackInfo, ackData);
    // Another thread's reply may land in the same slot as soon as the lock is released, so the
    // caller's copy is taken while it is held.
    std::lock_guard<std::mutex> guard(replySlotLock);
    void *slot = decodeAckLocked(ret, frame.recvInfo.cmd_set, frame.recvInfo.cmd_id, frame);
    return copyToCaller(slot);
}

namespace {

// Each blocking caller's own copy of its last reply and of the payload its buf points to.
struct CallerReply {
    uint8_t rawVersionACK[ACK::VERSION_ACK_SIZE];
    ACK::ErrorCode ackErrorCode;
    ACK::HotPointStart hotpointStartACK;
    ACK::HotPointRead hotpointReadACK;
    ACK::WayPointInit waypointInitACK;
    ACK::WayPointIndex waypointIndexACK;
    ACK::WayPointAddPoint waypointAddPointACK;
    ACK::MFIOGet mfioGetACK;
    ACK::ExtendedFunctionRsp extendedFunctionRspAck;
    ACK::ParamAck paramAck;
    ACK::SetHomeLocationAck setHomeLocationAck;
    ACK::HeartBeatAck heartBeatAck;
    std::array<uint8_t, LEGACY_MAX_REPLY_SIZE> payload;
};

thread_local CallerReply t_callerReply{};

// The caller's copy of a slot's entry: its buf points into the caller's own payload.
ACK::Entry rebase(ACK::Entry info) {
    const size_t dataLen = info.len > ACK::ENTRY_LENGTH_BASE ? info.len - ACK::ENTRY_LENGTH_BASE : 0;
    t_callerReply.payload.fill(0);
    if (info.buf != nullptr)
        std::memcpy(t_callerReply.payload.data(), info.buf, std::min(dataLen, t_callerReply.payload.size()));
    info.buf = t_callerReply.payload.data();
    return info;
}

// Records whose entry is the reply code's.
template <typename Record>
void *keepAck(Record &mine, const Record &slot) {
    mine = slot;
    mine.ack.info = rebase(slot.ack.info);
    return &mine;
}

template <typename Record>
void *keepInfo(Record &mine, const Record &slot) {
    mine = slot;
    mine.info = rebase(slot.info);
    return &mine;
}

}  // namespace

void *LegacyLinker::copyToCaller(const void *slot) {
    CallerReply &mine = t_callerReply;
    if (slot == rawVersionACK) {
        std::memcpy(mine.rawVersionACK, rawVersionACK, sizeof rawVersionACK);
        return mine.rawVersionACK;
    }
    if (slot == &hotpointStartACK) return keepAck(mine.hotpointStartACK, hotpointStartACK);
    if (slot == &hotpointReadACK) return keepAck(mine.hotpointReadACK, hotpointReadACK);
    if (slot == &waypointInitACK) return keepAck(mine.waypointInitACK, waypointInitACK);
    if (slot == &waypointIndexACK) return keepAck(mine.waypointIndexACK, waypointIndexACK);
    if (slot == &waypointAddPointACK) return keepAck(mine.waypointAddPointACK, waypointAddPointACK);
    if (slot == &mfioGetACK) return keepAck(mine.mfioGetACK, mfioGetACK);
    if (slot == &extendedFunctionRspAck) return keepInfo(mine.extendedFunctionRspAck, extendedFunctionRspAck);
    if (slot == &paramAck) return keepInfo(mine.paramAck, paramAck);
    if (slot == &setHomeLocationAck) return keepInfo(mine.setHomeLocationAck, setHomeLocationAck);
    if (slot == &heartBeatAck) return keepInfo(mine.heartBeatAck, heartBeatAck);
    return keepInfo(mine.ackErrorCode, ackErrorCode);
}

ACK::Entry LegacyLinker::keepPayload(ReplyPayload &payload, const RecvContainer &frame) const {
    ACK::Entry info = frame.recvInfo;
    size_t dataLen = info.len > ACK::ENTRY_LENGTH_BASE ? info.len - ACK::ENTRY_LENGTH_BASE : 0;
    payload.bytes.fill(0);
    if (info.buf != nullptr) {
        std::memcpy(payload.bytes.data(), info.buf, std::min(dataLen, payload.bytes.size()));
    } else {
        std::memcpy(payload.bytes.data(), frame.recvData.raw_ack_array, std::min(dataLen, ACK::MAX_RECV_DATA_SIZE));
    }
    // The frame's own buffer is gone once the send returns; the slot's copy is not.
    info.buf = payload.bytes.data();
    return info;
}

void *LegacyLinker::decodeAck(E_UlkaStat ret, uint8_t cmdSet, uint8_t cmdId, RecvContainer recvFrame) {
    std::lock_guard<std::mutex> guard(replySlotLock);
    return decodeAckLocked(ret, cmdSet, cmdId, recvFrame);
}

void *LegacyLinker::decodeAckLocked(E_UlkaStat ret, uint8_t cmdSet, uint8_t cmdId, const RecvContainer &recvFrame) {
    const uint8_t *byte = recvFrame.recvData.raw_ack_array;

    if (ret == ULKA_STAT_ERR_TIMEOUT) {
        ackErrorCode.info = keepPayload(ackErrorCodePayload, recvFrame);
        ackErrorCode.data = ErrorCode::CommonACK::NO_RESPONSE_ERROR;
        return &ackErrorCode;
    }
    if (ret != ULKA_STAT_OK) {
        ackErrorCode.info = keepPayload(ackErrorCodePayload, recvFrame);
        ackErrorCode.data = ErrorCode::CommonACK::SYSTEM_ERROR;
        return &ackErrorCode;
    }

    const uint8_t set = recvFrame.recvInfo.cmd_set;
    if (set == CMDSet::mission) {
        if (isCmd(cmdSet, cmdId, CMDSet::Mission::waypointAddPoint)) {
            waypointAddPointACK.ack.info = keepPayload(waypointAddPointPayload, recvFrame);
            waypointAddPointACK.ack.data = byte[0];
            waypointAddPointACK.index = byte[1];
            return &waypointAddPointACK;
        }
        if (isCmd(cmdSet, cmdId, CMDSet::Mission::waypointDownload)) {
            waypointInitACK.ack.info = keepPayload(waypointInitPayload, recvFrame);
            waypointInitACK.ack.data = byte[0];
            std::memcpy(&waypointInitACK.data, byte + 1, sizeof waypointInitACK.data);
            return &waypointInitACK;
        }
        if (isCmd(cmdSet, cmdId, CMDSet::Mission::waypointIndexDownload)) {
            waypointIndexACK.ack.info = keepPayload(waypointIndexPayload, recvFrame);
            waypointIndexACK.ack.data = byte[0];
            std::memcpy(&waypointIndexACK.data, byte + 1, sizeof waypointIndexACK.data);
            return &waypointIndexACK;
        }
        if (isCmd(cmdSet, cmdId, CMDSet::Mission::hotpointDownload)) {
            hotpointReadACK.ack.info = keepPayload(hotpointReadPayload, recvFrame);
            hotpointReadACK.ack.data = byte[0];
            std::memcpy(&hotpointReadACK.data, byte + 1, sizeof hotpointReadACK.data);
            return &hotpointReadACK;
        }
        if (isCmd(cmdSet, cmdId, CMDSet::Mission::hotpointStart)) {
            hotpointStartACK.ack.info = keepPayload(hotpointStartPayload, recvFrame);
            hotpointStartACK.ack.data = byte[0];
            hotpointStartACK.maxRadius = le::readF32(byte + 1);
            return &hotpointStartACK;
        }
        ackErrorCode.info = keepPayload(ackErrorCodePayload, recvFrame);
        ackErrorCode.data = byte[0];
        return &ackErrorCode;
    }
    if (isCmd(cmdSet, cmdId, CMDSet::Basic::getVersion)) {
        droneVersionACK.ack.info = keepPayload(droneVersionPayload, recvFrame);
        std::memcpy(rawVersionACK, byte, sizeof rawVersionACK);
        return rawVersionACK;
    }
    if (isCmd(cmdSet, cmdId, CMDSet::Basic::heatBeatCmd)) {
        heartBeatAck.info = keepPayload(heartBeatPayload, recvFrame);
        heartBeatAck.data.deviceID = byte[0];
        heartBeatAck.data.linkID = byte[1];
        heartBeatAck.data.seqNumber = le::read32(byte + 2);
        std::memcpy(heartBeatAck.data.data, byte + 6, sizeof heartBeatAck.data.data);
        return &heartBeatAck;
    }
    if (set == CMDSet::subscribe) {
        ackErrorCode.info = keepPayload(ackErrorCodePayload, recvFrame);
        ackErrorCode.data = byte[0];
        return &ackErrorCode;
    }
    if (set == CMDSet::control) {
        if (isCmd(cmdSet, cmdId, CMDSet::Control::extendedFunction)) {
            extendedFunctionRspAck.info = keepPayload(extendedFunctionPayload, recvFrame);
            extendedFunctionRspAck.updated = true;
            return &extendedFunctionRspAck;
        }
        if (isCmd(cmdSet, cmdId, CMDSet::Control::parameterRead) || isCmd(cmdSet, cmdId, CMDSet::Control::parameterWrite)) {
            paramAck.info = keepPayload(paramPayload, recvFrame);
            paramAck.data.retCode = byte[0];
            paramAck.data.hashValue = le::read32(byte + 1);
            std::memcpy(paramAck.data.paramValue, byte + 5, sizeof paramAck.data.paramValue);
            paramAck.updated = true;
            return &paramAck;
        }
        if (isCmd(cmdSet, cmdId, CMDSet::Control::setHomeLocation)) {
            setHomeLocationAck.info = keepPayload(setHomeLocationPayload, recvFrame);
            setHomeLocationAck.data.result = byte[0];
            setHomeLocationAck.data.retCode = byte[0];
            setHomeLocationAck.updated = true;
            return &setHomeLocationAck;
        }
        ackErrorCode.info = keepPayload(ackErrorCodePayload, recvFrame);
        ackErrorCode.data = byte[0];
        return &ackErrorCode;
    }
    if (isCmd(cmdSet, cmdId, CMDSet::MFIO::init) || isCmd(cmdSet, cmdId, CMDSet::Intelligent::setAvoidObstacle)) {
        ackErrorCode.info = keepPayload(ackErrorCodePayload, recvFrame);
        ackErrorCode.data = byte[0];
        return &ackErrorCode;
    }
    if (isCmd(cmdSet, cmdId, CMDSet::MFIO::get)) {
        mfioGetACK.ack.info = keepPayload(mfioGetPayload, recvFrame);
        mfioGetACK.ack.data = byte[0];
        mfioGetACK.value = le::read32(byte + 1);
        return &mfioGetACK;
    }
    ackErrorCode.info = keepPayload(ackErrorCodePayload, recvFrame);
    ackErrorCode.data = le::read16(byte);
    return &ackErrorCode;
}

bool LegacyLinker::registerCMDCallback(uint8_t cmdSet, uint8_t cmdID, VehicleCallBack &callback,
                                       UserData &userData) {
    size_t slot = LEGACY_PUSH_SLOT_COUNT;
    for (size_t i = 0; i < LEGACY_PUSH_SLOT_COUNT; ++i) {
        const T_RecvCmdItem &item = g_pushSlots.cmdListData[i].cmdItemList;
        if (item.cmdSet == cmdSet && item.cmdId == cmdID) {
            slot = i;
            break;
        }
    }
    if (slot == LEGACY_PUSH_SLOT_COUNT) {
        ULKA_ERROR("This callback is not support in the legacy linker, please use the new linker API.");
        return false;
    }
    if (vehicle == nullptr || vehicle->linker == nullptr) return false;
    // No lock is held from here on: bind waits for a push of the slot running on the receive
    // task, and the engine's registration for every handler there, either of which may call here.
    g_pushSlots.binding[slot].bind(vehicle, callback, userData);
    // The link core copies the handle record; the item and the binding stay where they are.
    T_RecvCmdHandle handle = g_pushSlots.cmdListData[slot].recvCmdHandle;
    if (vehicle->linker->registerCmdHandler(&handle)) {
        g_pushSlots.registered[slot] = true;
        return true;
    }
    // Refused where the engine takes no table (inside a push callback, on its receive task): with
    // the slot's own table in place already, the new binding serves from the next push on.
    return g_pushSlots.registered[slot];
}

void LegacyLinker::unbindPushSlots() {
    Linker *link = vehicle != nullptr ? vehicle->linker : nullptr;
    for (size_t i = 0; i < LEGACY_PUSH_SLOT_COUNT; ++i) {
        // Slots another Vehicle has bound since are left to that Vehicle.
        if (vehicle == nullptr || g_pushSlots.binding[i].current().owner != vehicle) continue;
        // The stand-in first, so the engine drops the pushes; then the binding, which waits for a
        // push of this Vehicle still running (not for the caller's own, when a push callback
        // deletes its Vehicle): none runs or will run once it returns.
        T_RecvCmdHandle empty{&g_pushSlots.emptyItem[i], PROTOCOL_SDK, 1};
        if (link != nullptr && link->registerCmdHandler(&empty)) g_pushSlots.registered[i] = false;
        g_pushSlots.binding[i].ownerGone(vehicle);
    }
}

bool LegacyLinker::initC7TEnableThread() {
    if (legacyC7TEnableHandle != nullptr || c7tTask == nullptr) return legacyC7TEnableHandle != nullptr;
    E_UlkaStat ret = UlkaOsal_TaskCreate(&legacyC7TEnableHandle, legacyC7TEnableTask, kTaskStackSize, c7tTask);
    if (ret != ULKA_STAT_OK) {
        legacyC7TEnableHandle = nullptr;
        ULKA_ERROR("legacyC7TEnableTask create error:%d", ret);
        return false;
    }
    return true;
}

void *LegacyLinker::legacyC7TEnableTask(void *arg) {
    auto *task = static_cast<C7TTaskContext *>(arg);
    ULKA_STATUS("Legacy C7T Enable task created.");
    if (task == nullptr || task->linker == nullptr) {
        ULKA_ERROR("Legacy C7T Enable task run failed because of the invalid linker ptr. Please recheck this "
                   "task params, or C7T/C9 will not output vedio stream.");
        return nullptr;
    }
    Linker *linker = task->linker;
    T_CmdInfo info =
        UlkaRequest_Make(ULKA_ROUTE_USB_ACM, linker->getLocalSenderId(), 0, V1ProtocolCMD::Common::getVersion[0],
                         V1ProtocolCMD::Common::getVersion[1], 1, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    const uint8_t data = kC7TEnableData;
    while (!task->stop) {
        UlkaOsal_TaskSleepMs(kC7TEnableIntervalMs);
        if (task->stop) break;
        if (linker->isUSBPlugged()) {
            T_CmdInfo frame = info;
            linker->send(&frame, &data);
        }
    }
    return nullptr;
}

}  // namespace ULKA
}  // namespace KRO
