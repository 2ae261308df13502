/*
 * Reads health monitoring and flight status through pointers that the vehicle holds; the sample
 * stores the vehicle pointer but does not own it. Health calls go through kroHms and flight status
 * calls through subscribe, so either half can work while the other is absent. Each operation
 * checks its pointer before use, and a missing one leads to a log line and an early return. Flight
 * status needs its package started before it is read, and removed later under the same index.
 */
#include "samples/hms_sample.h"

#include "health/kro_hms.h"
#include "link/log.h"
#include "vehicle/ack.h"
#include "vehicle/data_subscription.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

// Health monitoring exists on KX09 aircraft only; everywhere else kroHms stays null.
KROHMS *hmsOf(Vehicle *vehicle) { return vehicle != nullptr ? vehicle->kroHms : nullptr; }

}  // namespace

HMSSample::HMSSample(Vehicle *vehicle) : vehicle(vehicle) {}

HMSSample::~HMSSample() {}

// Without health monitoring the result is an empty string, and the log line gives the reason.
std::string HMSSample::getHMSVersion() {
    KROHMS *hms = hmsOf(vehicle);
    if (hms == nullptr) {
        ULKA_ERROR("Health monitoring is not available on this aircraft.");
        return std::string();
    }
    return hms->getHMSVersion();
}

bool HMSSample::subscribeHMSInf(bool enable, uint32_t timeOutMs) {
    KROHMS *hms = hmsOf(vehicle);
    if (hms == nullptr) {
        ULKA_ERROR("Health monitoring is not available on this aircraft.");
        return false;
    }
    return hms->subscribeHMSInf(enable, timeOutMs);
}

// Runs verify, package set-up and start in that order, and stops at the first failure. The caller
// chooses pkgIndex and must pass the same value to unsubscribeFlightStatus.
bool HMSSample::subscribeFlightStatus(const int pkgIndex) {
    if (vehicle == nullptr || vehicle->subscribe == nullptr) {
        ULKA_ERROR("vehicle haven't been initialized");
        return false;
    }
    ACK::ErrorCode ack = vehicle->subscribe->verify(1);
    if (ACK::getError(ack) != ACK::SUCCESS) {
        ACK::getErrorCodeMessage(ack, __func__);
        return false;
    }
    // The count passed below must equal the length of this array, here 1.
    Telemetry::TopicName topics[] = {Telemetry::TOPIC_STATUS_FLIGHT};
    if (!vehicle->subscribe->initPackageFromTopicList(pkgIndex, 1, topics, false, 10)) {
        return false;
    }
    ack = vehicle->subscribe->startPackage(pkgIndex, 1);
    if (ACK::getError(ack) == ACK::SUCCESS) {
        return true;
    }
    ACK::getErrorCodeMessage(ack, __func__);
    // The package was already set up under pkgIndex, so a refused start takes it out again. The
    // result stays false even when this removal succeeds.
    ACK::ErrorCode removed = vehicle->subscribe->removePackage(pkgIndex, 1);
    if (ACK::getError(removed) != ACK::SUCCESS) {
        ULKA_ERROR("Error unsubscription; please restart the drone/FC to get back to a clean state");
    }
    return false;
}

bool HMSSample::unsubscribeFlightStatus(const int pkgIndex) {
    if (vehicle == nullptr || vehicle->subscribe == nullptr) {
        ULKA_ERROR("vehicle haven't been initialized");
        return false;
    }
    ACK::ErrorCode ack = vehicle->subscribe->removePackage(pkgIndex, 1);
    if (ACK::getError(ack) != ACK::SUCCESS) {
        ULKA_ERROR("Error unsubscription; please restart the drone/FC to get back to a clean state.");
        return false;
    }
    return true;
}

// Returns 0xFF when there is no vehicle or subscription, so callers must test for that value
// before reading the result as a flight status.
uint8_t HMSSample::getFlightStatus() {
    if (vehicle == nullptr || vehicle->subscribe == nullptr) {
        ULKA_ERROR("vehicle haven't been initialized");
        return 0xFF;
    }
    return vehicle->subscribe->getValue<Telemetry::TOPIC_STATUS_FLIGHT>();
}

void HMSSample::printAllError() {
    KROHMS *hms = hmsOf(vehicle);
    if (hms == nullptr) {
        ULKA_ERROR("Health monitoring is not available on this aircraft.");
        return;
    }
    const HMSPushPacket packet = hms->getHMSPushPacket();
    const uint8_t deviceIndex = hms->getDeviceIndex();
    // This refers into the local packet, so it stays valid for the whole loop. An empty errList
    // prints the header line alone.
    const HMSPushData &data = packet.hmsPushData;
    // The record list is a copy, so its size is what was decoded, whatever the push claimed.
    ULKA_STATUS("TimeStamp: %ld, msgversion: %d, globalIndex: %d, msgEnd: %d, msgIndex: %d",
                static_cast<long>(packet.timeStamp), data.msgVersion, data.globalIndex, data.msgEnd,
                data.msgIndex);
    for (size_t k = 0; k < data.errList.size(); ++k) {
        const ErrList &e = data.errList[k];
        ULKA_STATUS("hmsErrListNum: %d, alarm_id: 0x%08x, sensorIndex: %d, level: %d", static_cast<int>(k),
                    static_cast<unsigned>(e.alarmID), e.sensorIndex, e.reportLevel);
        // The index was read once before the loop, so this line appears either after every record
        // or after none.
        if (deviceIndex != InvalidIndex) {
            ULKA_STATUS("%d Camera/Gimbal has trouble!", deviceIndex);
        }
    }
}

}  // namespace ULKA
}  // namespace KRO
