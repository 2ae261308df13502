/*
 * Turns arbitrary bytes into calls of the reply and push handlers, made on one set of mission and
 * flight objects that lives as long as the process. A short header picks the handler and, if
 * asked, a false reply length; the rest is copied and wrapped in a reply block whose container the
 * handler receives. The chunk decoder has its own entry, which also converts what was decoded back
 * to a mission. Both entries run the one-time setup first. Since the objects are shared, what one
 * input leaves in them is there for the next.
 */
#include "flight/mission_fuzz.h"

#include <cstring>
#include <memory>
#include <vector>

#include "flight/control.h"
#include "flight/flight_controller.h"
#include "flight/mission_manager.h"
#include "flight/internal/waypoint_v2_encoding.h"
#include "flight/waypoint_v2_operator.h"
#include "link/log.h"
#include "link/platform_tables.h"
#include "link/singleton.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"
#include "vehicle/fuzz_reply.h"
#include "vehicle/vehicle.h"

namespace flight_test {

namespace {

using namespace KRO::ULKA;

// The decoders get these callbacks as void pointers, so the compiler can't check the signature:
// use this one where only a result code is delivered.
void ignoreResult(ErrorCode::ErrorCodeType, UserData) {}
// T must be the value type the chosen decoder passes on, since the cast to void pointer hides a
// mismatch.
template <typename T>
void ignoreValue(ErrorCode::ErrorCodeType, T, UserData) {}

struct Targets {
    Vehicle vehicle{nullptr};
    MissionManager *manager = nullptr;
    WaypointV2MissionOperator *wp2 = nullptr;
    FlightActions *actions = nullptr;
    FlightAssistant *assistant = nullptr;

    // The static handlers are given only the vehicle, so the manager is hung on it here. Its
    // mission is made without settings and then given a count of 5, which leaves positions 0 to 4
    // inside the array and larger indexes outside it.
    Targets() {
        manager = new MissionManager(&vehicle);
        vehicle.missionManager = manager;
        WayPointInitSettings s{};
        s.indexNumber = 5;
        manager->initWayptMission(nullptr, nullptr);
        manager->wpMission->setInfo(s);
        wp2 = new WaypointV2MissionOperator(&vehicle);
        actions = new FlightActions(&vehicle);
        assistant = new FlightAssistant(&vehicle);
    }
};

// The OS table and no logging: the decoders log every malformed input.
void setup() {
    // The static initialiser runs the lambda once, even with several threads calling; later calls
    // only read the flag.
    static const bool done = [] {
        UlkaPlatform_RegOsalHandler(UlkaLinux_Tables().osal);
        Log &log = Singleton<Log>::instance();
        log.disableStatusLogging();
        log.disableErrorLogging();
        log.disableDebugLogging();
        return true;
    }();
    (void)done;
}

Targets &targets() {
    setup();
    // Never deleted, so no destructor of these objects runs at process exit. setup() comes first
    // so that their constructors already find the OS table registered.
    static Targets *t = new Targets();
    return *t;
}

}  // namespace

void feedChunkDecoder(const uint8_t *data, size_t size) {
    setup();
    // The decoder takes a 16-bit length. Without this cap a size of 0x10001 would be cast to 1 and
    // the rest ignored.
    if (size > 0xFFFF) size = 0xFFFF;
    std::vector<uint8_t> chunk(data, data + size);
    std::vector<WaypointV2Internal> local;
    missionDecode(local, chunk.empty() ? nullptr : chunk.data(), static_cast<uint16_t>(chunk.size()));
    // What was read must convert back without trouble.
    auto mission = transformMisssionInternal2Mission(local, 0.4, 1.9);
    (void)mission;
}

void feedMissionHandlers(const uint8_t *data, size_t size) {
    Targets &t = targets();
    if (size < 2) return;
    const uint8_t which = data[0];
    // -1 means that no length was given; a length read from the input is 0 to 65535 and can't
    // collide with it.
    int entryLen = -1;
    size_t skip = 2;
    if ((data[1] & 0x80) != 0) {
        if (size < 4) return;
        // Low byte first: 0x05 then 0x01 gives 0x0105, or 261, however many payload bytes really
        // follow.
        entryLen = data[2] | (data[3] << 8);
        skip = 4;
    }
    const uint8_t *payload = data + skip;
    const size_t n = size - skip;
    // An exact-size copy, so a read beyond the payload is seen.
    std::vector<uint8_t> bytes(payload, payload + n);
    const uint8_t *p = bytes.empty() ? nullptr : bytes.data();
    Vehicle *v = &t.vehicle;
    // Each reply in a block of the length the engine reports, as the engine hands it over.
    std::unique_ptr<vehicle_test::Reply> reply;
    // The reply is held outside the lambda so that its block outlives the handler call. A second
    // use would free the first block, so each case calls this once.
    auto c = [&](uint8_t set, uint8_t id) {
        reply.reset(new vehicle_test::Reply(set, id, p, n, entryLen));
        return reply->container();
    };
    switch (which % 18) {
    case 0: {
        T_CmdInfo info{};
        info.sender = static_cast<uint8_t>(data[1] & 0x7F);
        // The push handler reads straight from p, with no reply block around it, so a given length
        // may shorten the data but not exceed it: with 10 payload bytes, 4 stays 4 and 300 becomes
        // 10.
        info.dataLen = entryLen >= 0 ? static_cast<uint32_t>(entryLen < static_cast<int>(n) ? entryLen : n)
                                     : static_cast<uint32_t>(n);
        updateOSDbrodcast(nullptr, &info, p, t.wp2);
        break;
    }
    case 1: WaypointMission::getWaypointSettingsCallback(v, c(0x03, 0x14), nullptr); break;
    case 2: WaypointMission::getIndexCallback(v, c(0x03, 0x15), nullptr); break;
    case 3: WaypointMission::idleVelocityCallback(v, c(0x03, 0x17), nullptr); break;
    case 4: WaypointMission::uploadIndexDataCallback(v, c(0x03, 0x11), nullptr); break;
    case 5: MissionManager::missionCallback(v, c(0x03, 0x12), nullptr); break;
    case 6: HotpointMission::getHotpointSettingsCallback(v, c(0x03, 0x26), nullptr); break;
    case 7: HotpointMission::startCallback(c(0x03, 0x20), nullptr); break;
    case 8:
        FlightActions::commonAckDecoder(v, c(0x01, 0x01),
                                        t.actions->allocUCBHandler(reinterpret_cast<void *>(ignoreResult), nullptr));
        break;
    case 9:
        FlightAssistant::setParameterDecoder(
            v, c(0x01, 0x42), t.assistant->allocUCBHandler(reinterpret_cast<void *>(ignoreResult), nullptr));
        break;
    case 10:
        // This and the next three decoders share one command id, so only the callback's value type
        // sets their handlers apart.
        FlightAssistant::getRtkEnableDecoder(
            v, c(0x01, 0x41),
            t.assistant->allocUCBHandler(reinterpret_cast<void *>(ignoreValue<FlightAssistant::RtkEnableData>), nullptr));
        break;
    case 11:
        FlightAssistant::getAvoidEnableDecoder(
            v, c(0x01, 0x41),
            t.assistant->allocUCBHandler(reinterpret_cast<void *>(ignoreValue<FlightAssistant::AvoidEnable>), nullptr));
        break;
    case 12:
        FlightAssistant::getUpwardsAvoidEnableDecoder(
            v, c(0x01, 0x41),
            t.assistant->allocUCBHandler(reinterpret_cast<void *>(ignoreValue<FlightAssistant::UpwardsAvoidEnable>),
                                         nullptr));
        break;
    case 13:
        FlightAssistant::getGoHomeAltitudeDecoder(
            v, c(0x01, 0x41), t.assistant->allocUCBHandler(reinterpret_cast<void *>(ignoreValue<uint16_t>), nullptr));
        break;
    case 14:
        FlightAssistant::setHomePointAckDecoder(
            v, c(0x01, 0x07), t.assistant->allocUCBHandler(reinterpret_cast<void *>(ignoreResult), nullptr));
        break;
    case 15: Control::controlAuthorityCallback(v, c(0x01, 0x00), nullptr); break;
    case 16: Control::actionCallback(v, c(0x01, 0x01), nullptr); break;
    default:
        // Only remainder 17 gets here. A length given in the header has no effect, though its two
        // bytes are still skipped.
        feedChunkDecoder(p, n);
        break;
    }
}

}  // namespace flight_test
