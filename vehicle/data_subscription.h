// Telemetry by subscription.
//
// Up to seven packages, each a set of topics sampled at one rate, are defined here and handed
// to the flight controller, which from then on pushes every package on {0x02, 0x05}. The last
// push of a package is kept in its buffer; getValue<TOPIC>() copies one topic out of it.
//
//   DataSubscription *sub = vehicle->subscribe;
//   sub->verify(1);
//   Telemetry::TopicName topics[] = {Telemetry::TOPIC_QUATERNION, Telemetry::TOPIC_STATUS_FLIGHT};
//   if (sub->initPackageFromTopicList(0, 2, topics, false, 50)) {
//       sub->startPackage(0, 1);
//   }
//   Telemetry::Quaternion q = sub->getValue<Telemetry::TOPIC_QUATERNION>();
//   ...
//   sub->removePackage(0, 1);
//
// A topic that no package carries reads as all 0xFF bytes. Seven packages (ids 0 to 6) exist;
// a package carries at most 47 topics and 250 bytes of values (including the 8-byte time stamp
// when asked for). Which package carries a topic is recorded in the shared topic table: create
// one DataSubscription per process.
#ifndef ULKA_VEHICLE_DATA_SUBSCRIPTION_H
#define ULKA_VEHICLE_DATA_SUBSCRIPTION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/log.h"
#include "link/platform_tables.h"
#include "vehicle/ack.h"
#include "vehicle/reply_types.h"
#include "vehicle/telemetry_topics.h"

namespace KRO {
namespace ULKA {

class Vehicle;
class DataSubscription;

// The version of the topic table that this program announces to the aircraft.
inline constexpr uint32_t DBVersion = 0x00000100;

class SubscriptionPackage {
public:
#pragma pack(push, 1)
    struct PackageInfo {
        uint8_t packageID;
        uint16_t freq;           // Hz
        uint8_t config;          // 1: an 8-byte time stamp precedes the topics
        uint8_t numberOfTopics;
    };
#pragma pack(pop)
    static_assert(sizeof(PackageInfo) == 5, "package info wire record");

    static constexpr size_t PACKAGE_INFO_SIZE = sizeof(PackageInfo);
    static constexpr size_t TIME_STAMP_SIZE = 8;
    static constexpr size_t MAX_PACKAGE_DATA_SIZE = 250;
    // addPackage's data: the info, then one 32-bit identifier per topic.
    static constexpr size_t MAX_SERIALIZED_SIZE = PACKAGE_INFO_SIZE + 4 * Telemetry::TOTAL_TOPIC_NUMBER;

    SubscriptionPackage();
    ~SubscriptionPackage();
    SubscriptionPackage(const SubscriptionPackage &) = delete;
    SubscriptionPackage &operator=(const SubscriptionPackage &) = delete;

    void setPackageID(uint8_t packageID);
    void setConfig(uint8_t config);
    bool isOccupied() const;
    void setOccupied(bool status);
    bool hasLeftOverData() const;
    void setLeftOverDataFlag(bool flag);

    // Prepares the topic list; false (nothing changed) for an occupied package, a bad count or
    // topic number, a rate above a topic's maximum or more than 250 bytes of package data.
    bool setTopicList(const Telemetry::TopicName *topics, int numberOfTopics, uint16_t freq);

    // The buffer is (re)allocated and released only under the subscription's lock.
    bool allocateDataBuffer();
    void clearDataBuffer();
    void cleanUpPackage();

    // Writes the info and the identifiers; 0 when they do not fit in `bufferSize`.
    size_t serializePackageInfo(uint8_t *buffer, size_t bufferSize) const;

    void setUserUnpackCallback(VehicleCallBack userFunctionAfterPackageExtraction, UserData userData);

    PackageInfo getInfo() const;
    const uint32_t *getUidList() const;
    const Telemetry::TopicName *getTopicList() const;
    const uint32_t *getOffsetList() const;
    uint8_t *getDataBuffer() const;
    uint32_t getBufferSize() const;     // the package data size of the topic list
    uint32_t getAllocatedSize() const;  // what the buffer was allocated for
    VehicleCallBackHandler getUnpackHandler() const;

    // Bind and unbind the package's topics in the topic table; under the subscription's lock.
    void packageAddSuccessHandler();
    void packageRemoveSuccessHandler();

    void setSubscription(DataSubscription *owner);
    DataSubscription *getSubscription() const;

private:
    // Read by user threads, written on the receive task.
    std::atomic<bool> occupied;
    std::atomic<bool> leftOverDataFlag;
    PackageInfo info;
    uint32_t uidList[Telemetry::TOTAL_TOPIC_NUMBER];
    Telemetry::TopicName topicList[Telemetry::TOTAL_TOPIC_NUMBER];
    uint32_t offsetList[Telemetry::TOTAL_TOPIC_NUMBER];
    uint32_t packageDataSize;
    uint8_t *incomingDataBuffer;
    // A new topic list may change packageDataSize while the old buffer is in use.
    uint32_t incomingDataBufferSize;
    VehicleCallBackHandler userUnpackHandler;
    DataSubscription *subscription;  // the owner, for its lock in the reply callbacks
};

class DataSubscription {
public:
    static constexpr int MAX_NUMBER_OF_PACKAGE = 7;

    explicit DataSubscription(Vehicle *vehicle);
    ~DataSubscription();
    DataSubscription(const DataSubscription &) = delete;
    DataSubscription &operator=(const DataSubscription &) = delete;

    // Version of the topic table: callback form (result logged) and blocking form.
    void verify();
    ACK::ErrorCode verify(int timeout);

    // Prepares a package; nothing is sent yet. False for an occupied package, a bad id, count
    // or topic, a rate above a topic's maximum or a payload over 250 bytes.
    bool initPackageFromTopicList(int packageID, int numberOfTopics, Telemetry::TopicName *topicList,
                                  bool sendTimeStamp, uint16_t freq);

    // Asks the aircraft to run a prepared package; its topics are bound once it accepts.
    void startPackage(int packageID);
    ACK::ErrorCode startPackage(int packageID, int timeout);

    void removePackage(int packageID);
    ACK::ErrorCode removePackage(int packageID, int timeout);

    void reset();
    ACK::ErrorCode reset(int timeout);

    // Called after each push of the package, on the link's receive task.
    void registerUserPackageUnpackCallback(int packageID, VehicleCallBack userFunctionAfterPackageExtraction,
                                           UserData userData = nullptr);

    // The latest value of a topic, or all 0xFF bytes while no package carries it.
    template <Telemetry::TopicName topic>
    typename Telemetry::TypeMap<topic>::type getValue();

    // Removes the packages that pushes show to be left over from an earlier run.
    void removeLeftOverPackages();
    void removeAllExistingPackages();

    Vehicle *getVehicle() const;
    void lockMSG();
    void freeMSG();

    // Push decoder of {0x02, 0x05}; `subPtr` is the DataSubscription.
    static void decodeCallback(Vehicle *vehiclePtr, RecvContainer rcvContainer, UserData subPtr);

    // Reply handlers of the callback forms.
    static void verifyCallback(Vehicle *vehiclePtr, RecvContainer rcvContainer, UserData userData);
    static void addPackageCallback(Vehicle *vehiclePtr, RecvContainer rcvContainer, UserData pkgHandle);
    static void removePackageCallback(Vehicle *vehiclePtr, RecvContainer rcvContainer, UserData pkgHandle);
    static void resetCallback(Vehicle *vehiclePtr, RecvContainer rcvContainer, UserData userData);

    // What the vehicle binds to the subscription push.
    VehicleCallBackHandler subscriptionDataDecodeHandler;

    // For tests and callers that inspect a package; null for an id outside 0 to 6.
    SubscriptionPackage *getPackage(int packageID);

private:
    static bool validPackageID(int packageID);
    void extractOnePackage(const RecvContainer &frame, uint8_t packageID);
    void logStartResult(const ACK::ErrorCode &ack, SubscriptionPackage &pkg, bool blocking);
    void finishRemove(const ACK::ErrorCode &ack, SubscriptionPackage &pkg, const char *func);

    Vehicle *vehicle;
    SubscriptionPackage package[MAX_NUMBER_OF_PACKAGE];
    T_UlkaMutexHandle m_msgLock;
};

template <Telemetry::TopicName topic>
typename Telemetry::TypeMap<topic>::type DataSubscription::getValue() {
    static_assert(topic >= 0 && topic < Telemetry::TOTAL_TOPIC_NUMBER, "a topic of the table");
    typedef typename Telemetry::TypeMap<topic>::type DataType;
    DataType value;
    bool bound = false;
    lockMSG();
    const Telemetry::TopicRecord &row = Telemetry::TopicDataBase[topic];
    if (row.latest != nullptr && row.size == sizeof(DataType)) {
        std::memcpy(static_cast<void *>(&value), row.latest, sizeof(DataType));
        bound = true;
    }
    freeMSG();
    if (!bound) {
        ULKA_ERROR("Topic 0x%X value memory not initialized, return default", static_cast<unsigned>(topic));
        std::memset(static_cast<void *>(&value), 0xFF, sizeof(DataType));
    }
    return value;
}

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_DATA_SUBSCRIPTION_H
