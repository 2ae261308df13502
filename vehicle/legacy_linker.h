// LegacyLinker: the older command interface on top of the Linker.
//
// Commands are named by their {command set, command id} constants (command_set.h).
//  - send:      one frame to the flight controller, no acknowledgement awaited.
//  - sendAsync: the reply reaches the callback on the link's receive task. A time-out or a
//               failed send is only logged; the callback never hears of it.
//  - sendSync:  blocks and returns a pointer to the calling thread's own copy of its reply: an
//               ACK::ErrorCode for most commands, a typed reply that begins with one (or with an
//               ACK::Entry), or the raw 107-byte payload of the version reply. The copy (and the
//               payload its buf points to) belongs to the calling thread and stays valid until
//               that thread's next blocking send; other threads' replies never touch it. The
//               shared reply slots below still hold the last reply of each kind. A time-out
//               reads 0xFFFF, any other link failure 0xFF03.
//  - registerCMDCallback: binds one of twelve fixed push commands to a callback.
// The LegacyLinker also runs the camera-enable task, which asks the aircraft's cameras over the
// USB ACM link, every 500 ms while that link is open, to keep their video output on.
#ifndef ULKA_LEGACY_LINKER_H
#define ULKA_LEGACY_LINKER_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "link/linker.h"
#include "link/platform_tables.h"
#include "vehicle/command_set.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

// What a callback send or a push slot hands back to its callback.
typedef struct legacyAdaptingData {
    VehicleCallBack cb;
    UserData udata;
    Vehicle *vehicle;
} legacyAdaptingData;

// One push slot: a one-item handler table for one push command.
typedef struct CmdListData {
    T_RecvCmdHandle recvCmdHandle;
    T_RecvCmdItem cmdItemList;
} CmdListData;

inline constexpr size_t LEGACY_PUSH_SLOT_COUNT = 12;
// Largest payload the link core hands over.
inline constexpr size_t LEGACY_MAX_REPLY_SIZE = 1024;

RecvContainer recvFrameAdapting(const T_CmdInfo &cmdInfo, const uint8_t *cmdData);
void legacyAdaptingAsyncCB(const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData,
                           E_UlkaStat ackStat);
E_UlkaStat legacyAdaptingRegisterCB(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo,
                                    const uint8_t *cmdData, void *userData);

class LegacyLinker {
public:
    explicit LegacyLinker(Vehicle *vehicle);
    ~LegacyLinker();
    LegacyLinker(const LegacyLinker &) = delete;
    LegacyLinker &operator=(const LegacyLinker &) = delete;

    E_UlkaStat send(const uint8_t *cmd, void *pdata, size_t len);
    void sendAsync(const uint8_t *cmd, void *pdata, size_t len, int timeout, int retry_time,
                   VehicleCallBack callback, UserData userData);
    void *sendSync(const uint8_t *cmd, void *pdata, size_t len, int timeout, int retry_time);

    // Binds a push command to a callback; the last registration of a slot wins. A null
    // callback keeps the handler registered and drops the pushes. The callback runs with no
    // lock held and may register its own slot again from inside (or delete its Vehicle); the
    // push in progress keeps the callback it began with.
    bool registerCMDCallback(uint8_t cmdSet, uint8_t cmdID, VehicleCallBack &callback,
                             UserData &userData);

    // Stores a blocking reply in its slot and returns the slot's address. The slot's buf points
    // to the slot's own copy of the full payload, valid until the slot's next reply.
    void *decodeAck(E_UlkaStat ret, uint8_t cmdSet, uint8_t cmdId, RecvContainer recvFrame);

    // Re-registers every push slot bound to this LegacyLinker's Vehicle as an empty table, so
    // that no push reaches a module about to be destroyed; then unbinds those slots, waiting for
    // a push of theirs still running on another thread.
    void unbindPushSlots();
    // Orphans the contexts of this linker's callback sends still waiting for their answer: an
    // answer that comes later calls nothing. An answer already running is waited for, unless
    // this is called from inside it.
    void settlePendingSends();
    size_t pendingSendCount();

    bool initC7TEnableThread();
    static void *legacyC7TEnableTask(void *arg);

private:
    // A reply slot's copy of the payload its info.buf points to.
    struct ReplyPayload {
        std::array<uint8_t, LEGACY_MAX_REPLY_SIZE> bytes{};
    };
    struct C7TTaskContext {
        Linker *linker = nullptr;
        std::atomic<bool> stop{false};
    };

    T_CmdInfo buildRequest(const uint8_t *cmd, size_t len, uint8_t needAck) const;
    // Both with replySlotLock held.
    void *decodeAckLocked(E_UlkaStat ret, uint8_t cmdSet, uint8_t cmdId, const RecvContainer &recvFrame);
    void *copyToCaller(const void *slot);
    ACK::Entry keepPayload(ReplyPayload &payload, const RecvContainer &frame) const;

public:
    Vehicle *vehicle;

    uint8_t rawVersionACK[ACK::VERSION_ACK_SIZE];
    ACK::ErrorCode ackErrorCode;
    ACK::DroneVersion droneVersionACK;
    ACK::HotPointStart hotpointStartACK;
    ACK::HotPointRead hotpointReadACK;
    ACK::WayPointInit waypointInitACK;
    ACK::WayPointIndex waypointIndexACK;
    ACK::WayPoint2CommonRsp wayPoint2CommonRspACK;
    ACK::WayPointAddPoint waypointAddPointACK;
    ACK::MFIOGet mfioGetACK;
    ACK::ExtendedFunctionRsp extendedFunctionRspAck;
    ACK::ParamAck paramAck;
    ACK::SetHomeLocationAck setHomeLocationAck;
    ACK::HeartBeatAck heartBeatAck;

    T_UlkaTaskHandle legacyC7TEnableHandle;

private:
    // Serialises decoding and the copy each blocking caller takes of its reply, so that no
    // caller reads a slot another reply is being written into.
    std::mutex replySlotLock;
    ReplyPayload ackErrorCodePayload;
    ReplyPayload droneVersionPayload;
    ReplyPayload hotpointStartPayload;
    ReplyPayload hotpointReadPayload;
    ReplyPayload waypointInitPayload;
    ReplyPayload waypointIndexPayload;
    ReplyPayload waypointAddPointPayload;
    ReplyPayload mfioGetPayload;
    ReplyPayload extendedFunctionPayload;
    ReplyPayload paramPayload;
    ReplyPayload setHomeLocationPayload;
    ReplyPayload heartBeatPayload;

    // Owned here until the task is stopped; a task that does not stop in time gets it.
    C7TTaskContext *c7tTask;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_LEGACY_LINKER_H
