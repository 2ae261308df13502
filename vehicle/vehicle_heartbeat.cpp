// The heartbeat to the flight controller and the lost-connection report.
#include "link/log.h"
#include "link/request.h"
#include "vehicle/internal/wire_bytes.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {
// A stop raised during this first second ends the task before it logs or sends anything.
constexpr uint32_t kTaskStartDelayMs = 1000;
constexpr uint32_t kTaskPollMs = 100;
constexpr uint32_t kHeartbeatTimeoutMs = 500;
constexpr uint16_t kHeartbeatRetries = 2;
constexpr uint8_t kLostConnectionMisses = 5;
constexpr size_t kEchoedSeqOffset = 2;
constexpr size_t kReplyBufferSize = 1024;
}  // namespace

const uint8_t Vehicle::kULKASendId = 0x81;
const uint32_t Vehicle::kHeartBeatPackSendTimeInterval = 1000;
// Static, so the sequence number and the miss count below are shared by all Vehicle objects in the
// process.
HeartBeatPack Vehicle::heartBeatPack = {Vehicle::kULKASendId, 0x01, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
uint8_t Vehicle::fcLostConnectCount = 0;

void *Vehicle::sendHeartbeatToFCTask(void *arg) {
    auto *task = static_cast<HeartbeatTaskContext *>(arg);
    UlkaOsal_TaskSleepMs(kTaskStartDelayMs);
    if (task != nullptr && task->stop) return nullptr;
    ULKA_STATUS("ULKA send heart beat to fc task created.");
    if (task == nullptr || task->linker == nullptr) {
        ULKA_ERROR("Ulka send heart beat to fc task run failed because of the invalid linker ptr. Please "
                   "recheck this task params.");
        return nullptr;
    }
    uint32_t lastBeatMs = 0;
    while (!task->stop) {
        uint32_t nowMs = 0;
        UlkaOsal_GetTimeMs(&nowMs);
        // Unsigned subtraction keeps the interval right when the millisecond clock wraps. With the
        // last beat at 5000, a poll at 5999 gives 999 and waits; 6000 gives 1000 and sends.
        if (nowMs - lastBeatMs > kHeartBeatPackSendTimeInterval - 1) {
            if (task->linker->isUartPlugged()) sendHeartbeatToFCFunc(task->linker);
            // Moves on even with the UART unplugged, so a skipped beat is dropped and not made up
            // later.
            lastBeatMs = nowMs;
        }
        UlkaOsal_TaskSleepMs(kTaskPollMs);
    }
    return nullptr;
}

uint8_t Vehicle::sendHeartbeatToFCFunc(Linker *linker) {
    if (linker == nullptr) return 0;
    uint8_t payload[kHeartBeatPackSize];
    encodeHeartBeatPack(heartBeatPack, payload);

    T_CmdInfo request = UlkaRequest_Make(ULKA_ROUTE_FC_UART, 0, 0, OpenProtocolCMD::CMDSet::Basic::heatBeatCmd[0],
                                         OpenProtocolCMD::CMDSet::Basic::heatBeatCmd[1], kHeartBeatPackSize,
                                         ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    request.protoType = PROTOCOL_SDK;
    T_CmdInfo reply{};
    uint8_t replyData[kReplyBufferSize] = {};
    E_UlkaStat ret = linker->sendSync(&request, payload, &reply, replyData, kHeartbeatTimeoutMs, kHeartbeatRetries);

    // An echo needs at least 6 bytes: the sequence sits in bytes 2 to 5. The length test comes
    // first because a short reply leaves zeros in the buffer, which would match sequence 0.
    const bool echoed = ret == ULKA_STAT_OK && reply.dataLen >= kEchoedSeqOffset + 4 &&
                        le::read32(replyData + kEchoedSeqOffset) == heartBeatPack.seqNumber;
    if (echoed) {
        fcLostConnectCount = 0;
    } else {
        fcLostConnectCount = static_cast<uint8_t>(fcLostConnectCount + 1);
    }
    // Five misses in a row stay quiet; the sixth makes the count 6 and is reported.
    if (fcLostConnectCount > kLostConnectionMisses) fcLostConnectCallBack();
    // Advanced after the comparison and on a miss too, so a late reply to an earlier beat does not
    // match the next one.
    heartBeatPack.seqNumber = heartBeatPack.seqNumber + 1;
    return 1;
}

void Vehicle::fcLostConnectCallBack() { ULKA_STATUS("ULKA lost connection with Drone!"); }

}  // namespace ULKA
}  // namespace KRO
