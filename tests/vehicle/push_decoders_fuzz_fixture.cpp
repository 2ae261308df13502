/*
 * Turns one arbitrary byte string into one call of one decoder, and can then tell whether the
 * subscription state still holds together. The modules are built once, on first use, and shared by
 * all later inputs, so what one input changes is what the next one meets. feedPushDecoders strips
 * a header of two or four bytes, wraps the rest in a Reply and calls the module's handler
 * directly, with no link in between. checkInvariants compares the package buffers and topic
 * pointers with the sizes fixed when the modules were built, so those lists and its table must be
 * changed together. Nothing here locks this shared state.
 */
#include "vehicle/push_decoders_fuzz.h"

#include <cstring>
#include <string>
#include <vector>

#include "link/log.h"
#include "link/platform_tables.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"
#include "vehicle/battery.h"
#include "vehicle/data_broadcast.h"
#include "vehicle/data_subscription.h"
#include "vehicle/firewall.h"
#include "vehicle/hardware_sync.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/mfio.h"
#include "vehicle/mobile_device.h"
#include "vehicle/payload_device.h"
#include "vehicle/vehicle.h"
#include "vehicle/version.h"
#include "vehicle/reply_types.h"
#include "vehicle/fuzz_reply.h"

namespace vehicle_test {

namespace {

using namespace KRO::ULKA;

using vehicle_test::Reply;

// Decoders with state: packages bound as an accepted subscription binds them, a left-over one,
// and one whose buffer is smaller than its later topic list.
struct Targets {
    // The modules are built on a null vehicle, as only their decoders are driven; handlers that
    // take a vehicle get the `vehicle` below.
    DataSubscription subscription{nullptr};
    DataBroadcast broadcast{nullptr};
    HardwareSync hardSync{nullptr};
    KROBatteryImpl battery{nullptr};
    Firewall firewall{nullptr};
    Vehicle vehicle{nullptr};

    Targets() {
        using namespace Telemetry;
        TopicName small[] = {TOPIC_QUATERNION, TOPIC_GPS_FUSED, TOPIC_STATUS_FLIGHT};
        TopicName large[] = {TOPIC_ESC_DATA, TOPIC_RC_FULL_RAW_DATA, TOPIC_HARD_SYNC,
                             TOPIC_GPS_DETAILS, TOPIC_GPS_FUSED, TOPIC_VELOCITY};
        // Three different states: package 0 has a time stamp and was accepted, package 1 has none
        // and was accepted, and package 2 is started but never gets its accepting reply. Both
        // lists hold TOPIC_GPS_FUSED, so two packages claim the same topic.
        start(0, small, 3, true);
        start(1, large, 6, false);
        // Creates a buffer for one topic without a stamp, 16 bytes, which the six-topic list set
        // next would overrun if pushes were sized by the list.
        start(2, small, 1, false);
        // A longer list after the buffer was made: pushes must still fit the buffer.
        subscription.initPackageFromTopicList(2, 6, large, false, 5);
    }

    // Package 3 (topics of its own) is started and removed by the replies the input makes.
    void startScratchPackage() {
        SubscriptionPackage *pkg = subscription.getPackage(3);
        // An occupied package is left as it is, so replies across several inputs can act on one
        // package until one of them frees it.
        if (pkg->isOccupied()) return;
        Telemetry::TopicName topics[] = {Telemetry::TOPIC_HEIGHT_FUSION, Telemetry::TOPIC_ALTITUDE_FUSIONED,
                                         Telemetry::TOPIC_BATTERY_INFO};
        subscription.initPackageFromTopicList(3, 3, topics, true, 10);
        subscription.startPackage(3);
    }

    void start(int id, Telemetry::TopicName *topics, int n, bool timeStamp) {
        subscription.initPackageFromTopicList(id, n, topics, timeStamp, 5);
        subscription.startPackage(id);
        // For packages 0 and 1 a one-byte reply with code 0 plays the aircraft accepting the
        // package. The -1 leaves the entry length to follow from the payload.
        if (id != 2) {
            const uint8_t ok = 0;
            Reply r(0x0B, 0x01, &ok, 1, -1);
            DataSubscription::addPackageCallback(nullptr, r.container(), subscription.getPackage(id));
        }
    }
};

// Registers the OS table and silences the log before any module is constructed. The static's
// initializer runs once, so every caller gets the same object.
Targets &targets() {
    static Targets *t = [] {
        UlkaPlatform_RegOsalHandler(UlkaLinux_Tables().osal);
        Log &log = Singleton<Log>::instance();
        log.disableStatusLogging();
        log.disableErrorLogging();
        log.disableDebugLogging();
        return new Targets;  // kept for the process: its task and bindings live as long
    }();
    return *t;
}

}  // namespace

void feedPushDecoders(const uint8_t *data, size_t size) {
    // Decoder number and option byte are both needed; shorter input is dropped.
    if (size < 2) {
        return;
    }
    Targets &t = targets();
    // The remainder maps every byte value to a decoder, so 5, 20 and 35 all reach the battery
    // push.
    const uint8_t which = data[0] % 15;
    int entryLen = -1;
    size_t skip = 2;
    // The flag counts only when both length bytes are there; with a shorter input they would be
    // read past its end, so bytes after the first two are then plain payload. The length is
    // little-endian: 0x10, 0x04 gives 0x0410, or 1040.
    if ((data[1] & 0x80) != 0 && size >= 4) {
        entryLen = data[2] | (data[3] << 8);
        skip = 4;
    }
    const uint8_t *payload = data + skip;
    const size_t len = size - skip;

    // Every decoder gets the payload at the length the engine reports, in a block of that size.
    Reply r(0, 0, payload, len, entryLen);
    // Writes the ids into the single container and hands that same one back, so each call relabels
    // it and no two sets of ids exist at once. The entry length and payload stay as they were.
    auto at = [&](uint8_t set, uint8_t id) -> const RecvContainer & {
        RecvContainer &c = const_cast<RecvContainer &>(r.container());
        c.recvInfo.cmd_set = set;
        c.recvInfo.cmd_id = id;
        return c;
    };
    switch (which) {
        case 0:
            // The getters run after the decoder so that whatever this push, or an earlier one,
            // left in the package buffers is read back as well.
            DataSubscription::decodeCallback(nullptr, at(0x02, 0x05), &t.subscription);
            t.subscription.getValue<Telemetry::TOPIC_QUATERNION>();
            t.subscription.getValue<Telemetry::TOPIC_ESC_DATA>();
            break;
        case 1:
            t.broadcast.unpackData(at(0x02, 0x00));
            t.broadcast.getGPSInfo();
            break;
        case 2:
            t.broadcast.unpackKX04Data(at(0x02, 0x00));
            break;
        case 3:
            t.broadcast.unpackOldKX02Data(at(0x02, 0x00));
            break;
        case 4: {
            // The low four bits give ids 0 to 15, so known and unknown ids both occur; the
            // container carries the same id as the argument.
            const uint8_t id = static_cast<uint8_t>(data[1] & 0x0F);
            t.hardSync.writeData(id, at(0x04, id));
            HardwareSync::NMEAData nmea;
            HardwareSync::GNGSAPackage set;
            t.hardSync.getGNRMCMsg(nmea);
            t.hardSync.getUTCTime(nmea);
            t.hardSync.getGNGSAMsg(set);
            break;
        }
        case 5:
            // Takes the command info and raw payload instead of a container, so the ids set by
            // `at` play no part here.
            KROBattery::batteryRecvDataCallBack(nullptr, &r.info(), r.payload(), &t.battery);
            break;
        case 8: {
            // The version reply, through the reply callback and on its own.
            Vehicle::getDroneVersionCallback(&t.vehicle, at(0x00, 0x01), nullptr);
            Version::VersionData version{};
            t.vehicle.parseDroneVersionInfo(version, r.payload(), r.info().dataLen);
            break;
        }
        case 9: {
            HeartBeatPack pack{};
            // Only a record that decoded is encoded again, into a buffer of exactly the packed
            // size, so a write past that size can be detected.
            if (decodeHeartBeatPack(r.payload(), r.info().dataLen, pack)) {
                uint8_t out[kHeartBeatPackSize];
                encodeHeartBeatPack(pack, out);
            }
            break;
        }
        case 10: {
            // The older interface's adapters: a push slot's handler and a reply's completion.
            static int calls;
            // Reads a byte of the container it is given, so the data is really touched; the static
            // sum keeps the result in use.
            VehicleCallBack count = [](Vehicle *, RecvContainer c, UserData) {
                calls += c.recvData.raw_ack_array[0] & 1;
            };
            legacyAdaptingData slot{count, nullptr, &t.vehicle};
            T_CmdInfo &info = r.info();
            info.cmdSet = 0x02;
            info.cmdId = static_cast<uint8_t>(data[1] & 0x0F);
            info.seqNum = data[1];
            // The slot lives on the stack and is used for this call only, while the completion
            // below is given a heap record of its own.
            legacyAdaptingRegisterCB(nullptr, &info, r.payload(), &slot);
            // Bits 4 and 5 of the option byte pick the outcome: 0x90 gives index 1, a timeout. OK
            // stands at both ends, so half of the choices take the successful path.
            const E_UlkaStat stats[] = {ULKA_STAT_OK, ULKA_STAT_ERR_TIMEOUT, ULKA_STAT_ERR, ULKA_STAT_OK};
            legacyAdaptingAsyncCB(&info, r.payload(), new legacyAdaptingData{count, nullptr, &t.vehicle},
                                  stats[(data[1] >> 4) & 3]);
            break;
        }
        case 11:
            // Subscription replies; package 3 is started or removed by them.
            t.startScratchPackage();
            // The two low bits choose the command. Adding and removing act on package 3, which
            // leaves packages 0 to 2 with the sizes checkInvariants expects.
            switch (data[1] & 3) {
                case 0: DataSubscription::verifyCallback(nullptr, at(0x0B, 0x00), nullptr); break;
                case 1:
                    DataSubscription::addPackageCallback(nullptr, at(0x0B, 0x01), t.subscription.getPackage(3));
                    break;
                case 2:
                    DataSubscription::removePackageCallback(nullptr, at(0x0B, 0x02), t.subscription.getPackage(3));
                    break;
                default: DataSubscription::resetCallback(nullptr, at(0x0B, 0x03), nullptr); break;
            }
            break;
        case 12:
            if ((data[1] & 1) != 0) {
                DataBroadcast::setFrequencyCallback(nullptr, at(0x01, 0x02), nullptr);
            } else {
                DataBroadcast::unpackCallback(&t.vehicle, at(0x02, 0x00), &t.broadcast);
            }
            break;
        case 13:
            switch (data[1] % 3) {
                case 0: MFIO::initCallback(&t.vehicle, at(0x09, 0x02), nullptr); break;
                case 1: MFIO::setValueCallback(&t.vehicle, at(0x09, 0x03), nullptr); break;
                default: MFIO::getValueCallback(&t.vehicle, at(0x09, 0x04), nullptr); break;
            }
            break;
        case 14:
            if ((data[1] & 1) != 0) {
                PayloadDevice::getDataFromBREMCallback(&t.vehicle, at(0x02, 0x03), nullptr);
            } else {
                MobileDevice::getDataFromTOVACallback(&t.vehicle, at(0x02, 0x02), nullptr);
            }
            break;
        case 6:
        case 7: {
            T_CmdInfo &info = r.info();
            // The firewall requests arrive as raw frames, so every header field a handler could
            // look at is filled in by hand. Options 0x40 and 0x20 vary channel and sender
            // independently, giving four combinations.
            info.channelId = (data[1] & 0x40) != 0 ? FC_UART_CHANNEL_ID : USB_ACM_CHANNEL_ID;
            // The firewall device answers from 0x27; bit 5 tries another sender behind the link.
            info.sender = (data[1] & 0x20) != 0 ? static_cast<uint8_t>(data[1] & 0x1F) : 0x27;
            info.protoType = PROTOCOL_V1;
            info.cmdSet = 0x3C;
            info.cmdId = which == 6 ? 0x37 : 0x40;
            if (which == 6) {
                Firewall::GetIdentityVerifyHandle(nullptr, &info, r.payload(), &t.firewall);
            } else {
                Firewall::RequestUploadPolicyFileHandle(nullptr, &info, r.payload(), &t.firewall);
            }
            break;
        }
    }
}

// Returns at the first fault found, with the buffer sizes checked before the pointers because the
// pointer check relies on them.
std::string checkInvariants() {
    Targets &t = targets();
    // Package 0 is an 8-byte stamp plus 39 bytes of topics; package 2 is one 16-byte topic without
    // a stamp.
    const uint32_t expected[] = {47, 250, 16};  // package 2 keeps the buffer of its first list
    for (int id = 0; id < 3; ++id) {
        SubscriptionPackage *pkg = t.subscription.getPackage(id);
        if (pkg->getAllocatedSize() != expected[id]) {
            return "package " + std::to_string(id) + " buffer is " + std::to_string(pkg->getAllocatedSize());
        }
    }
    for (const Telemetry::TopicRecord &row : Telemetry::TopicDataBase) {
        // A topic without a data pointer isn't bound to a package, so it has no range to check.
        if (row.latest == nullptr) {
            continue;
        }
        SubscriptionPackage *pkg = t.subscription.getPackage(row.pkgID);
        if (pkg == nullptr) {
            return "topic " + std::to_string(row.name) + " bound to package " + std::to_string(row.pkgID);
        }
        const uint8_t *begin = pkg->getDataBuffer();
        const uint8_t *end = begin + pkg->getAllocatedSize();
        // The end may touch the buffer's end but not pass it: in a 16-byte buffer a 16-byte topic
        // fits at offset 0 and fails at offset 1.
        if (row.latest < begin || row.latest + row.size > end) {
            return "topic " + std::to_string(row.name) + " points outside its package";
        }
    }
    return {};
}

}  // namespace vehicle_test
