/*
 * Subscribes to telemetry topics in packages and keeps the latest data of each package in its own
 * buffer. A package is described by initPackageFromTopicList, requested by startPackage, and on a
 * successful reply its topics' rows in the shared TopicDataBase are pointed into the buffer. From
 * then on decodeCallback copies pushes into that buffer and calls the package's user callback,
 * until removePackage succeeds, unbinds the rows and frees the buffer. One mutex guards buffers
 * and bindings between the receive side and callers, while the occupied and left-over flags are
 * atomics read without it. Packages still being pushed from an earlier run are noticed by the
 * decoder and can be removed too.
 */
#include "vehicle/data_subscription.h"

#include <new>
#include <type_traits>

#include "link/platform.h"
#include "link/internal/ulka_le.h"
#include "vehicle/command_set.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/internal/push_data.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

using namespace Telemetry;

namespace {

// Marks a topic row that belongs to no package. Valid ids start at 0, so zero could not serve for
// this.
constexpr uint8_t kNoPackage = 255;
// The part of a flight-controller push's CRC32 that its data length includes.
constexpr size_t kPushCrcBytes = 2;

// Replies of set 0x0B carry their code in the first byte.
ACK::ErrorCode subscribeAck(const RecvContainer &frame) {
    ACK::ErrorCode ack;
    ack.info = frame.recvInfo;
    ack.data = frame.recvData.raw_ack_array[0];
    return ack;
}

// What a blocking form returns when there is no link to send on.
ACK::ErrorCode noLinkAck(const uint8_t *cmd) {
    // Also the template for local refusals: startPackage and removePackage overwrite its data with
    // a more specific code, so callers get one reply shape whether or not anything was sent.
    ACK::ErrorCode ack{};
    ack.info.cmd_set = cmd[0];
    ack.info.cmd_id = cmd[1];
    ack.info.len = ACK::ENTRY_LENGTH_BASE;
    ack.data = ErrorCode::CommonACK::SYSTEM_ERROR;
    return ack;
}

// Read from the vehicle at every send and not cached, so a linker set after construction is still
// found.
LegacyLinker *legacyOf(Vehicle *vehicle) { return vehicle != nullptr ? vehicle->legacyLinker : nullptr; }

// Common path of the blocking calls. The result is either the copied reply or a locally built
// SYSTEM_ERROR, so callers need no separate check for a missing link.
ACK::ErrorCode sendBlocking(Vehicle *vehicle, const uint8_t *cmd, void *data, size_t len, int timeoutMs, int retries) {
    LegacyLinker *legacy = legacyOf(vehicle);
    if (legacy == nullptr) {
        ULKA_ERROR("No link to send command {0x%02X, 0x%02X} on.", cmd[0], cmd[1]);
        return noLinkAck(cmd);
    }
    const void *reply = legacy->sendSync(cmd, data, len, timeoutMs, retries);
    ACK::ErrorCode ack;
    std::memcpy(&ack, reply, sizeof(ack));
    return ack;
}

// Without a link it returns false and the callback is not called. userData is handed on as a bare
// pointer and must stay valid until the reply arrives.
bool sendCallback(Vehicle *vehicle, const uint8_t *cmd, void *data, size_t len, int timeoutMs, int retries,
                  VehicleCallBack callback, UserData userData) {
    LegacyLinker *legacy = legacyOf(vehicle);
    if (legacy == nullptr) {
        ULKA_ERROR("No link to send command {0x%02X, 0x%02X} on.", cmd[0], cmd[1]);
        return false;
    }
    legacy->sendAsync(cmd, data, len, timeoutMs, retries, callback, userData);
    return true;
}

// Taking the array by reference makes the compiler reject a buffer that is not exactly four bytes.
void serializeDBVersion(uint8_t (&out)[4]) { UlkaLe_Put32(out, DBVersion); }

}  // namespace

// ---- SubscriptionPackage ----

SubscriptionPackage::SubscriptionPackage()
    : occupied(false),
      leftOverDataFlag(false),
      info{0, 0, 0, 0},
      packageDataSize(0),
      incomingDataBuffer(nullptr),
      incomingDataBufferSize(0),
      userUnpackHandler{nullptr, nullptr},
      subscription(nullptr) {
    // All-ones entries mark unused slots, since 0 could be mistaken for a real topic number. The
    // owner assigns the package id afterwards.
    std::memset(uidList, 0xFF, sizeof(uidList));
    std::memset(static_cast<void *>(topicList), 0xFF, sizeof(topicList));
    std::memset(offsetList, 0, sizeof(offsetList));
}

// Frees the buffer but does not unbind topic rows. The owner must run packageRemoveSuccessHandler
// first, or rows would keep pointing into freed memory.
SubscriptionPackage::~SubscriptionPackage() { clearDataBuffer(); }

void SubscriptionPackage::setPackageID(uint8_t packageID) { info.packageID = packageID; }

// Set this before setTopicList, which reads the config to decide whether the first topic starts
// after a time stamp.
void SubscriptionPackage::setConfig(uint8_t config) { info.config = config; }

// Acquire here pairs with release in setOccupied: a thread that sees the new state without the
// lock also sees the package writes made before it.
bool SubscriptionPackage::isOccupied() const { return occupied.load(std::memory_order_acquire); }

void SubscriptionPackage::setOccupied(bool status) { occupied.store(status, std::memory_order_release); }

// True while the aircraft has been seen pushing this package although no buffer exists for it
// here. A successful removal clears it.
bool SubscriptionPackage::hasLeftOverData() const { return leftOverDataFlag.load(std::memory_order_acquire); }

void SubscriptionPackage::setLeftOverDataFlag(bool flag) { leftOverDataFlag.store(flag, std::memory_order_release); }

// Works in two passes: the first only checks, the second writes. A rejected list therefore leaves
// the earlier topics, offsets and data size in place. A topic listed twice is accepted and takes
// up space twice.
bool SubscriptionPackage::setTopicList(const TopicName *topics, int numberOfTopics, uint16_t freq) {
    if (isOccupied()) {
        return false;
    }
    // Zero topics are allowed, even with a null array; a negative count or one above the topic
    // total is not.
    if (numberOfTopics < 0 || numberOfTopics > TOTAL_TOPIC_NUMBER || (numberOfTopics > 0 && topics == nullptr)) {
        ULKA_ERROR("A package holds 0 to %d topics, not %d.", static_cast<int>(TOTAL_TOPIC_NUMBER), numberOfTopics);
        return false;
    }
    // With config 1 the data begins with a time stamp, so topic offsets start at TIME_STAMP_SIZE.
    // Topics of 16 and 12 bytes would then lie at TIME_STAMP_SIZE and TIME_STAMP_SIZE + 16.
    const uint32_t base = info.config == 1 ? TIME_STAMP_SIZE : 0;
    uint32_t total = base;
    for (int i = 0; i < numberOfTopics; ++i) {
        // Read as a plain number: a caller's array may hold values that are no TopicName at all.
        std::underlying_type_t<TopicName> number;
        std::memcpy(&number, &topics[i], sizeof(number));
        // Widened to a signed type so that one range check works whether the enum's underlying
        // type is signed or not. It must precede the TopicDataBase lookup, which uses the number
        // as an index.
        const long long topic = static_cast<long long>(number);
        if (topic < 0 || topic >= TOTAL_TOPIC_NUMBER) {
            ULKA_ERROR("Topic number %lld at position %d is not a topic.", topic, i);
            return false;
        }
        const TopicRecord &row = TopicDataBase[topic];
        // One rate applies to the whole package, so the slowest topic sets the limit. A rate equal
        // to the maximum is accepted.
        if (freq > row.maxFreq) {
            ULKA_DEBUG("Requesting Frequency %d, Max Frequency %d\n", static_cast<int>(freq),
                       static_cast<int>(row.maxFreq));
            return false;
        }
        total += static_cast<uint32_t>(row.size);
        // Checked after each addition, so the sum stops growing as soon as it passes the limit. A
        // total exactly at the limit is allowed.
        if (total > MAX_PACKAGE_DATA_SIZE) {
            ULKA_ERROR("Too many topics, data payload of the first %d topic is already %d", i, static_cast<int>(total));
            return false;
        }
    }

    // packageDataSize doubles as the running offset and ends at the total computed above. Slots
    // beyond numberOfTopics may still hold an older list, so readers must stop at that count.
    packageDataSize = base;
    info.numberOfTopics = static_cast<uint8_t>(numberOfTopics);
    info.freq = freq;
    for (int i = 0; i < numberOfTopics; ++i) {
        const TopicRecord &row = TopicDataBase[topics[i]];
        offsetList[i] = packageDataSize;
        topicList[i] = topics[i];
        uidList[i] = row.uid;
        packageDataSize += static_cast<uint32_t>(row.size);
    }
    return true;
}

bool SubscriptionPackage::allocateDataBuffer() {
    clearDataBuffer();
    // Never zero-sized, so that a package without topics still counts as started.
    const uint32_t size = packageDataSize > 0 ? packageDataSize : 1;
    // The trailing parentheses zero the buffer, so a topic bound before its first push reads as
    // zeros. On failure the pointer stays null and the size 0.
    incomingDataBuffer = new (std::nothrow) uint8_t[size]();
    if (incomingDataBuffer == nullptr) {
        return false;
    }
    // Records the real data size, not the one-byte minimum. For a package without topics the
    // decoder then expects 0 bytes and copies nothing.
    incomingDataBufferSize = packageDataSize;
    return true;
}

// Topic rows can point into this buffer, so they have to be unbound before it is freed. Calling it
// without a buffer is harmless, as deleting null does nothing.
void SubscriptionPackage::clearDataBuffer() {
    delete[] incomingDataBuffer;
    incomingDataBuffer = nullptr;
    incomingDataBufferSize = 0;
}

// Returns the package to its unconfigured state but keeps its id, its owner and the left-over
// flag. The user callback is dropped as well.
void SubscriptionPackage::cleanUpPackage() {
    info.freq = 0;
    info.config = 0;
    info.numberOfTopics = 0;
    std::memset(uidList, 0xFF, sizeof(uidList));
    std::memset(static_cast<void *>(topicList), 0xFF, sizeof(topicList));
    std::memset(offsetList, 0, sizeof(offsetList));
    packageDataSize = 0;
    userUnpackHandler = {nullptr, nullptr};
    clearDataBuffer();
    // Cleared last, so a thread that finds the package free finds it already reset.
    setOccupied(false);
}

// Builds the add request: id in byte 0, rate in bytes 1 and 2, config in byte 3, topic count in
// byte 4, then one 4-byte uid per topic. Three topics add 12 bytes to PACKAGE_INFO_SIZE. It
// returns 0 and writes nothing if the buffer is null or too small.
size_t SubscriptionPackage::serializePackageInfo(uint8_t *buffer, size_t bufferSize) const {
    const size_t n = PACKAGE_INFO_SIZE + 4u * info.numberOfTopics;
    if (buffer == nullptr || bufferSize < n) {
        return 0;
    }
    buffer[0] = info.packageID;
    UlkaLe_Put16(buffer + 1, info.freq);
    buffer[3] = info.config;
    buffer[4] = info.numberOfTopics;
    for (size_t i = 0; i < info.numberOfTopics; ++i) {
        // The aircraft is sent the uids from TopicDataBase, not the local topic numbers, which are
        // only indexes into that table.
        UlkaLe_Put32(buffer + PACKAGE_INFO_SIZE + 4 * i, uidList[i]);
    }
    return n;
}

// Removing the package resets this handler, so register it again before reusing the package.
// Setting a new topic list does not affect it.
void SubscriptionPackage::setUserUnpackCallback(VehicleCallBack userFunctionAfterPackageExtraction,
                                                UserData userData) {
    userUnpackHandler.callback = userFunctionAfterPackageExtraction;
    userUnpackHandler.userData = userData;
}

SubscriptionPackage::PackageInfo SubscriptionPackage::getInfo() const { return info; }
const uint32_t *SubscriptionPackage::getUidList() const { return uidList; }
const TopicName *SubscriptionPackage::getTopicList() const { return topicList; }
const uint32_t *SubscriptionPackage::getOffsetList() const { return offsetList; }
uint8_t *SubscriptionPackage::getDataBuffer() const { return incomingDataBuffer; }
// This is the size planned by setTopicList, while getAllocatedSize is that of the existing buffer.
// They differ when a package is configured anew after a start that did not succeed, so copies into
// the buffer must go by the allocated size.
uint32_t SubscriptionPackage::getBufferSize() const { return packageDataSize; }
uint32_t SubscriptionPackage::getAllocatedSize() const { return incomingDataBufferSize; }
VehicleCallBackHandler SubscriptionPackage::getUnpackHandler() const { return userUnpackHandler; }

// Run with the subscription lock held and after allocateDataBuffer, because it stores pointers
// into the buffer. A topic already bound to another package moves to this one.
void SubscriptionPackage::packageAddSuccessHandler() {
    for (size_t i = 0; i < info.numberOfTopics; ++i) {
        TopicRecord &row = TopicDataBase[topicList[i]];
        row.pkgID = info.packageID;
        row.freq = info.freq;
        row.latest = incomingDataBuffer + offsetList[i];
    }
    // Set after the rows are bound, so whoever sees the package as occupied can rely on the
    // bindings.
    setOccupied(true);
}

// The topic list is walked before cleanUpPackage wipes it, and the rows lose their pointers before
// the buffer is freed. Reversing the two would leave rows pointing at released memory. The caller
// holds the lock.
void SubscriptionPackage::packageRemoveSuccessHandler() {
    for (size_t i = 0; i < info.numberOfTopics; ++i) {
        TopicRecord &row = TopicDataBase[topicList[i]];
        // A later package may have taken the topic over; its binding stays.
        if (row.pkgID != info.packageID) {
            continue;
        }
        row.freq = 0;
        row.pkgID = kNoPackage;
        row.latest = nullptr;
    }
    cleanUpPackage();
}

// The back pointer lets the static reply callbacks, which are handed only a package, reach the
// owner's lock and methods.
void SubscriptionPackage::setSubscription(DataSubscription *owner) { subscription = owner; }
DataSubscription *SubscriptionPackage::getSubscription() const { return subscription; }

// ---- DataSubscription ----

DataSubscription::DataSubscription(Vehicle *vehiclePtr) : vehicle(vehiclePtr), m_msgLock(nullptr) {
    subscriptionDataDecodeHandler.callback = decodeCallback;
    subscriptionDataDecodeHandler.userData = this;
    // The id equals the array index, and the decoder depends on this when it uses the id byte of a
    // push as an index.
    for (int i = 0; i < MAX_NUMBER_OF_PACKAGE; ++i) {
        package[i].setPackageID(static_cast<uint8_t>(i));
        package[i].setSubscription(this);
    }
    // As with the null check in lockMSG, a failed creation leaves the object working without
    // mutual exclusion.
    if (!Platform::instance().mutexCreate(&m_msgLock)) {
        m_msgLock = nullptr;
        ULKA_ERROR("Failed to create the subscription lock.");
    }
}

// Sends no removal request, so the aircraft may go on pushing. Call removeAllExistingPackages
// beforehand if it should stop.
DataSubscription::~DataSubscription() {
    // Pushes must reach nobody before the packages go away.
    LegacyLinker *legacy = legacyOf(vehicle);
    // Reads the linker through the vehicle, which therefore has to outlive this object.
    if (legacy != nullptr) {
        VehicleCallBack none = nullptr;
        UserData noData = nullptr;
        legacy->registerCMDCallback(OpenProtocolCMD::CMDSet::Broadcast::subscribe[0],
                                    OpenProtocolCMD::CMDSet::Broadcast::subscribe[1], none, noData);
    }
    subscriptionDataDecodeHandler = {nullptr, nullptr};
    // Topic rows outlive this object, so their pointers are cleared here, before the packages'
    // memory goes away. Rows now bound to another package id are left alone.
    lockMSG();
    for (int i = 0; i < MAX_NUMBER_OF_PACKAGE; ++i) {
        package[i].packageRemoveSuccessHandler();
    }
    freeMSG();
    if (m_msgLock != nullptr) {
        Platform::instance().mutexDestroy(m_msgLock);
    }
}

bool DataSubscription::validPackageID(int packageID) { return packageID >= 0 && packageID < MAX_NUMBER_OF_PACKAGE; }

// Returns a pointer into this object, or null for an id out of range. It stays valid only as long
// as the subscription does.
SubscriptionPackage *DataSubscription::getPackage(int packageID) {
    return validPackageID(packageID) ? &package[packageID] : nullptr;
}

Vehicle *DataSubscription::getVehicle() const { return vehicle; }

void DataSubscription::lockMSG() {
    if (m_msgLock != nullptr) {
        Platform::instance().mutexLock(m_msgLock);
    }
}

void DataSubscription::freeMSG() {
    if (m_msgLock != nullptr) {
        Platform::instance().mutexUnlock(m_msgLock);
    }
}

// Sends the local topic database version so the aircraft can say whether it agrees. The outcome is
// only logged; use the blocking form to act on it.
void DataSubscription::verify() {
    uint8_t data[4];
    serializeDBVersion(data);
    sendCallback(vehicle, OpenProtocolCMD::CMDSet::Subscribe::versionMatch, data, sizeof(data), 500, 2,
                 verifyCallback, nullptr);
}

ACK::ErrorCode DataSubscription::verify(int timeout) {
    uint8_t data[4];
    serializeDBVersion(data);
    // The timeout is scaled to 500 ms per unit and passed with a retry count of 2, so a timeout of
    // 1 means 500 ms for that argument.
    ACK::ErrorCode ack =
        sendBlocking(vehicle, OpenProtocolCMD::CMDSet::Subscribe::versionMatch, data, sizeof(data), timeout * 500, 2);
    if (ACK::getError(ack) == ACK::SUCCESS) {
        ULKA_STATUS("Verify subscription successful.");
    } else {
        ACK::getErrorCodeMessage(ack, __func__);
    }
    return ack;
}

void DataSubscription::verifyCallback(Vehicle *, RecvContainer rcvContainer, UserData) {
    const ACK::ErrorCode ack = subscribeAck(rcvContainer);
    if (ACK::getError(ack) == ACK::SUCCESS) {
        ULKA_STATUS("Verify subscription successful.");
    } else {
        ACK::getErrorCodeMessage(ack, __func__);
    }
}

// First step of a subscription. It only records the configuration locally; the aircraft hears
// nothing until startPackage. An occupied package must be removed before it can be configured
// again.
bool DataSubscription::initPackageFromTopicList(int packageID, int numberOfTopics, TopicName *topicList,
                                                bool sendTimeStamp, uint16_t freq) {
    if (!validPackageID(packageID)) {
        ULKA_ERROR("Package id %d is outside 0 to %d.", packageID, MAX_NUMBER_OF_PACKAGE - 1);
        return false;
    }
    SubscriptionPackage &pkg = package[packageID];
    if (pkg.isOccupied()) {
        ULKA_ERROR("package [%d] is being occupied.\n", packageID);
        return false;
    }
    // The decoder reads the package's sizes under the lock while pushes arrive.
    lockMSG();
    // Has to come before setTopicList, whose offsets depend on whether a time stamp leads the
    // data.
    pkg.setConfig(sendTimeStamp ? 1 : 0);
    const bool ok = pkg.setTopicList(topicList, numberOfTopics, freq);
    freeMSG();
    return ok;
}

// Needs a package configured by initPackageFromTopicList. The call returns before the reply, and
// the package becomes occupied only once addPackageCallback sees success.
void DataSubscription::startPackage(int packageID) {
    if (!validPackageID(packageID)) {
        ULKA_ERROR("Package id %d is outside 0 to %d.", packageID, MAX_NUMBER_OF_PACKAGE - 1);
        return;
    }
    SubscriptionPackage &pkg = package[packageID];
    if (pkg.isOccupied()) {
        ULKA_ERROR("Cannot start package [%d] which is being occupied. Call removePackage first.", packageID);
        return;
    }
    uint8_t buffer[SubscriptionPackage::MAX_SERIALIZED_SIZE];
    lockMSG();
    const size_t n = pkg.serializePackageInfo(buffer, sizeof(buffer));
    // The buffer is allocated before the request goes out, so a push that arrives ahead of the
    // reply has somewhere to go, and the success handler has an address to bind topics to.
    const bool allocated = pkg.allocateDataBuffer();
    freeMSG();
    if (!allocated) {
        ULKA_ERROR("Failed to allocate the buffer of package %d.", packageID);
        return;
    }
    // The package itself is the user data, so this subscription must still exist when the reply
    // arrives.
    sendCallback(vehicle, OpenProtocolCMD::CMDSet::Subscribe::addPackage, buffer, n, 500, 1, addPackageCallback, &pkg);
}

ACK::ErrorCode DataSubscription::startPackage(int packageID, int timeout) {
    const uint8_t *cmd = OpenProtocolCMD::CMDSet::Subscribe::addPackage;
    if (!validPackageID(packageID)) {
        ULKA_ERROR("Package id %d is outside 0 to %d.", packageID, MAX_NUMBER_OF_PACKAGE - 1);
        // Refusals made here look like aircraft replies, with the command ids filled in, so the
        // caller can test them with ACK::getError just the same.
        ACK::ErrorCode ack = noLinkAck(cmd);
        ack.data = ErrorCode::SubscribeACK::PACKAGE_OUT_OF_RANGE;
        return ack;
    }
    SubscriptionPackage &pkg = package[packageID];
    if (pkg.isOccupied()) {
        ULKA_ERROR("Cannot start package [%d] which is being occupied. Call removePackage first.", packageID);
        ACK::ErrorCode ack = noLinkAck(cmd);
        ack.data = ErrorCode::SubscribeACK::MULTIPLE_SUBSCRIBE;
        return ack;
    }
    uint8_t buffer[SubscriptionPackage::MAX_SERIALIZED_SIZE];
    lockMSG();
    const size_t n = pkg.serializePackageInfo(buffer, sizeof(buffer));
    const bool allocated = pkg.allocateDataBuffer();
    freeMSG();
    if (!allocated) {
        ULKA_ERROR("Failed to allocate the buffer of package %d.", packageID);
        return noLinkAck(cmd);
    }
    // A timeout of 2 becomes 1000 ms, with a retry count of 2. The lock is not held while waiting,
    // so pushes can still be decoded.
    ACK::ErrorCode ack = sendBlocking(vehicle, cmd, buffer, n, timeout * 500, 2);
    logStartResult(ack, pkg, true);
    return ack;
}

// Common end of both start forms; despite its name it also activates the package. The blocking
// argument only alters the log text.
void DataSubscription::logStartResult(const ACK::ErrorCode &ack, SubscriptionPackage &pkg, bool blocking) {
    const SubscriptionPackage::PackageInfo info = pkg.getInfo();
    ULKA_STATUS("Start package %d result: %d.", static_cast<int>(info.packageID), static_cast<int>(ack.data));
    if (blocking) {
        ULKA_STATUS("Package %d info: freq=%d, nTopics=%d.\n", static_cast<int>(info.packageID),
                    static_cast<int>(info.freq), static_cast<int>(info.numberOfTopics));
    } else {
        ULKA_STATUS("Package %d info: freq=%d, nTopics=%d.", static_cast<int>(info.packageID),
                    static_cast<int>(info.freq), static_cast<int>(info.numberOfTopics));
    }
    // On failure the package stays unoccupied but keeps its buffer, which the next start or a
    // successful removal frees.
    if (ACK::getError(ack) == ACK::SUCCESS) {
        lockMSG();
        pkg.packageAddSuccessHandler();
        freeMSG();
    } else {
        ACK::getErrorCodeMessage(ack, blocking ? "startPackage" : "addPackageCallback");
    }
}

// Being static, it finds the right subscription through the package's back pointer, so several
// subscriptions can share this function.
void DataSubscription::addPackageCallback(Vehicle *, RecvContainer rcvContainer, UserData pkgHandle) {
    SubscriptionPackage *pkg = static_cast<SubscriptionPackage *>(pkgHandle);
    if (pkg == nullptr || pkg->getSubscription() == nullptr) {
        ULKA_ERROR("Reply without its package.");
        return;
    }
    pkg->getSubscription()->logStartResult(subscribeAck(rcvContainer), *pkg, false);
}

// Does not require the package to be occupied, which is what allows packages left over from an
// earlier run to be removed. Local state changes only when the reply reports success.
void DataSubscription::removePackage(int packageID) {
    if (!validPackageID(packageID)) {
        ULKA_ERROR("Package id %d is outside 0 to %d.", packageID, MAX_NUMBER_OF_PACKAGE - 1);
        return;
    }
    uint8_t id = static_cast<uint8_t>(packageID);
    sendCallback(vehicle, OpenProtocolCMD::CMDSet::Subscribe::removePackage, &id, 1, 500, 1, removePackageCallback,
                 &package[packageID]);
}

ACK::ErrorCode DataSubscription::removePackage(int packageID, int timeout) {
    const uint8_t *cmd = OpenProtocolCMD::CMDSet::Subscribe::removePackage;
    if (!validPackageID(packageID)) {
        ULKA_ERROR("Package id %d is outside 0 to %d.", packageID, MAX_NUMBER_OF_PACKAGE - 1);
        ACK::ErrorCode ack = noLinkAck(cmd);
        ack.data = ErrorCode::SubscribeACK::PACKAGE_OUT_OF_RANGE;
        return ack;
    }
    uint8_t id = static_cast<uint8_t>(packageID);
    // Waits without the lock; finishRemove takes it afterwards for the local cleanup.
    ACK::ErrorCode ack = sendBlocking(vehicle, cmd, &id, 1, timeout * 500, 2);
    finishRemove(ack, package[packageID], __func__);
    return ack;
}

// Common end of both removal forms. If the aircraft refuses or does not answer, topics, buffer and
// flags stay as they were, so data keeps flowing and the removal can be tried again.
void DataSubscription::finishRemove(const ACK::ErrorCode &ack, SubscriptionPackage &pkg, const char *func) {
    if (ACK::getError(ack) == ACK::SUCCESS) {
        ULKA_STATUS("Remove package %d successful.", static_cast<int>(pkg.getInfo().packageID));
        lockMSG();
        pkg.packageRemoveSuccessHandler();
        // cleanUpPackage does not reset this flag, so it is cleared here. Otherwise
        // removeLeftOverPackages would keep asking for a package that is already gone.
        pkg.setLeftOverDataFlag(false);
        freeMSG();
    } else {
        ACK::getErrorCodeMessage(ack, func);
    }
}

void DataSubscription::removePackageCallback(Vehicle *, RecvContainer rcvContainer, UserData pkgHandle) {
    SubscriptionPackage *pkg = static_cast<SubscriptionPackage *>(pkgHandle);
    if (pkg == nullptr || pkg->getSubscription() == nullptr) {
        ULKA_ERROR("Reply without its package.");
        return;
    }
    pkg->getSubscription()->finishRemove(subscribeAck(rcvContainer), *pkg, __func__);
}

// Sends the reset command only. Local packages stay occupied and their topics bound, since neither
// reset form changes them.
void DataSubscription::reset() {
    uint8_t zero = 0;
    sendCallback(vehicle, OpenProtocolCMD::CMDSet::Subscribe::reset, &zero, 1, 500, 1, resetCallback, nullptr);
}

ACK::ErrorCode DataSubscription::reset(int timeout) {
    uint8_t zero = 0;
    // Here one timeout unit is 1000 ms with a retry count of 1, unlike the 500 ms and 2 used by
    // the other blocking calls.
    ACK::ErrorCode ack = sendBlocking(vehicle, OpenProtocolCMD::CMDSet::Subscribe::reset, &zero, 1, timeout * 1000, 1);
    if (ACK::getError(ack) == ACK::SUCCESS) {
        ULKA_STATUS("Reset Subscription Successful.\n");
    } else {
        ACK::getErrorCodeMessage(ack, __func__);
    }
    return ack;
}

void DataSubscription::resetCallback(Vehicle *, RecvContainer rcvContainer, UserData) {
    const ACK::ErrorCode ack = subscribeAck(rcvContainer);
    if (ACK::getError(ack) == ACK::SUCCESS) {
        ULKA_STATUS("Reset Subscription Successful.");
    } else {
        ACK::getErrorCodeMessage(ack, __func__);
    }
}

// Can be called before or after starting the package. The lock keeps function and user data paired
// for decodeCallback, and a null function ends the notifications.
void DataSubscription::registerUserPackageUnpackCallback(int packageID,
                                                         VehicleCallBack userFunctionAfterPackageExtraction,
                                                         UserData userData) {
    if (!validPackageID(packageID)) {
        ULKA_ERROR("Package id %d is outside 0 to %d.", packageID, MAX_NUMBER_OF_PACKAGE - 1);
        return;
    }
    lockMSG();
    package[packageID].setUserUnpackCallback(userFunctionAfterPackageExtraction, userData);
    freeMSG();
}

void DataSubscription::decodeCallback(Vehicle *vehiclePtr, RecvContainer rcvContainer, UserData subPtr) {
    DataSubscription *sub = static_cast<DataSubscription *>(subPtr);
    if (sub == nullptr) {
        return;
    }
    // The id byte is read next, so a push without any data must be turned away first.
    if (receivedDataLength(rcvContainer) < 1) {
        ULKA_ERROR("Subscription push without a package id, dropped.");
        return;
    }
    const uint8_t packageID = rcvContainer.recvData.raw_ack_array[0];
    // The id comes from the wire and is used as an array index, so it is checked before any
    // package is touched.
    if (!validPackageID(packageID)) {
        ULKA_ERROR("Unexpected package id %d received.", static_cast<int>(packageID));
        return;
    }
    sub->extractOnePackage(rcvContainer, packageID);

    // Copying the handler and releasing the lock first lets the user's function call methods that
    // take the lock. It is called even if extractOnePackage kept nothing, so it should not assume
    // the buffer has just changed.
    sub->lockMSG();
    const VehicleCallBackHandler handler = sub->package[packageID].getUnpackHandler();
    sub->freeMSG();
    if (handler.callback != nullptr) {
        handler.callback(vehiclePtr, rcvContainer, handler.userData);
    }
}

void DataSubscription::extractOnePackage(const RecvContainer &frame, uint8_t packageID) {
    SubscriptionPackage &pkg = package[packageID];
    // A flight-controller push's data length counts the first two bytes of its CRC32 as well;
    // what is left after the id byte and those two is the package's data.
    const size_t full = frame.recvInfo.len > ACK::ENTRY_LENGTH_BASE ? frame.recvInfo.len - ACK::ENTRY_LENGTH_BASE : 0;
    // The comparison comes first because the sizes are unsigned and subtracting too much would
    // wrap to a huge value. A package with 20 data bytes arrives with full at 23, giving 20; a
    // full of 3 or less gives 0.
    const size_t received = full > 1 + kPushCrcBytes ? full - 1 - kPushCrcBytes : 0;
    bool firstLeftOver = false;
    bool shortPush = false;
    uint32_t expected = 0;

    lockMSG();
    uint8_t *buffer = pkg.getDataBuffer();
    if (buffer != nullptr) {
        // Copy what the buffer was sized for; a push that lacks some of it would mix two
        // pushes in one package, so it is dropped whole.
        expected = pkg.getAllocatedSize();
        // A longer push is accepted and its surplus ignored. The strict limit leaves room for the
        // id byte: 1 + expected must not exceed ACK::MAX_RECV_DATA_SIZE, or the copy would read
        // past that many bytes.
        if (received >= expected && expected < ACK::MAX_RECV_DATA_SIZE) {
            std::memcpy(buffer, frame.recvData.raw_ack_array + 1, expected);
        } else {
            shortPush = true;
        }
    } else if (!pkg.hasLeftOverData()) {
        // No buffer means this object has not started the package, so the aircraft is still
        // serving an earlier subscription. The flag makes later pushes of it pass without another
        // message.
        pkg.setLeftOverDataFlag(true);
        firstLeftOver = true;
    }
    freeMSG();

    // Messages are written after the lock is released, so slow logging does not hold up other
    // users of the packages.
    if (shortPush) {
        ULKA_ERROR("Push of package %d holds %d of its %d data bytes, dropped.", static_cast<int>(packageID),
                   static_cast<int>(received), static_cast<int>(expected));
    }
    if (firstLeftOver) {
        ULKA_DEBUG("Detected telemetry data in package %d before subscribing to it.", static_cast<int>(packageID));
        ULKA_DEBUG("This was due to unclean quit of the program without restarting the drone.\n");
    }
}

// Works only on packages whose pushes have already been seen, so allow time for some to arrive
// before calling it. Up to four passes are made; a removal that succeeds clears the flag, and
// later passes skip that package.
void DataSubscription::removeLeftOverPackages() {
    for (int pass = 1; pass <= 4; ++pass) {
        for (int i = 0; i < MAX_NUMBER_OF_PACKAGE; ++i) {
            if (!package[i].hasLeftOverData()) {
                continue;
            }
            // The last pass reports the package as stuck before trying once more, so the message
            // appears even if this attempt then succeeds.
            if (pass == 4) {
                ULKA_ERROR("Package %d was not properly removed due to unclean quit. Please power cycle the drone...",
                           i);
            }
            // Blocks for the reply, so with several stubborn packages the whole function can take
            // many timeouts.
            const ACK::ErrorCode ack = removePackage(i, 1);
            if (ACK::getError(ack) != ACK::SUCCESS) {
                ULKA_ERROR("failed to remove package %d", i);
            }
        }
    }
}

// Makes a single pass and also covers packages started by this object. One that fails is logged
// and keeps its state, so calling again retries just those.
void DataSubscription::removeAllExistingPackages() {
    for (int i = 0; i < MAX_NUMBER_OF_PACKAGE; ++i) {
        if (package[i].hasLeftOverData() || package[i].isOccupied()) {
            const ACK::ErrorCode ack = removePackage(i, 1);
            if (ACK::getError(ack) != ACK::SUCCESS) {
                ULKA_ERROR("failed to remove package %d", i);
            }
        }
    }
}

}  // namespace ULKA
}  // namespace KRO
