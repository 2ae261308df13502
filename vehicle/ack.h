// Results of the older command interface: the entry that describes a received frame, the reply
// code that goes with it, the success test per command and the texts of the codes.
#ifndef ULKA_VEHICLE_ACK_H
#define ULKA_VEHICLE_ACK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "vehicle/error_code.h"
#include "vehicle/version.h"

namespace KRO {
namespace ULKA {
namespace ACK {

#pragma pack(push, 1)
struct Entry {
    uint8_t cmd_set;
    uint8_t cmd_id;
    uint16_t len;       // payload length + 16, as the older interface counts frames
    uint8_t *buf;       // the payload
    uint8_t seqNumber;  // low byte of the link sequence number
    FirmWare version;   // 0 unless the caller fills it
};

struct ErrorCode {
    Entry info;
    uint32_t data;  // the reply code
};
#pragma pack(pop)
static_assert(sizeof(Entry) == 9 + sizeof(uint8_t *), "entry is packed");
static_assert(sizeof(ErrorCode) == sizeof(Entry) + 4, "reply code follows the entry unpadded");

const bool SUCCESS = false;
const bool FAIL = true;

typedef std::pair<uint32_t, const char *> ErrorCodeTextPair;
typedef std::map<uint32_t, const char *> ErrorCodeMapType;

// Text tables: one pair per code; for a repeated code the first pair wins.
extern const ErrorCodeTextPair commonErrorCodeData[];
extern const size_t commonErrorCodeDataCount;
extern const ErrorCodeTextPair subscribeErrorCodeData[];
extern const size_t subscribeErrorCodeDataCount;
extern const ErrorCodeTextPair setControlErrorCodeData[];
extern const size_t setControlErrorCodeDataCount;
extern const ErrorCodeTextPair missionErrorCodeData[];
extern const size_t missionErrorCodeDataCount;
extern const ErrorCodeTextPair mfioErrorCodeData[];
extern const size_t mfioErrorCodeDataCount;
extern const ErrorCodeTextPair taskErrorCodeData[];
extern const size_t taskErrorCodeDataCount;
extern const ErrorCodeTextPair legacyTaskErrorCodeData[];
extern const size_t legacyTaskErrorCodeDataCount;
extern const ErrorCodeTextPair setArmErrorCodeData[];
extern const size_t setArmErrorCodeDataCount;

// Builds a lookup map from a table; for a code that occurs twice the first pair wins.
ErrorCodeMapType createErrorCodeMap(const ErrorCodeTextPair *rows, size_t count);

ErrorCodeMapType createCommonErrorCodeMap();
ErrorCodeMapType createSubscribeErrorCodeMap();
ErrorCodeMapType createSetControlErrorCodeMap();
ErrorCodeMapType createMissionErrorCodeMap();
ErrorCodeMapType createMFIOErrorCodeMap();
ErrorCodeMapType createTaskErrorCodeMap();
ErrorCodeMapType createLegacyTaskErrorCodeMap();
ErrorCodeMapType createSetArmErrorCodeMap();

// SUCCESS (false) when the code means success for the reply's command, FAIL (true) otherwise.
bool getError(ErrorCode ack);

// Logs `func`, then the name of the reply code from the table of the reply's command set.
void getErrorCodeMessage(ErrorCode ack, const char *func);

void getCommonErrorCodeMessage(ErrorCode ack);
void getCMDSetControlMSG(ErrorCode ack);
void getSetBroadcastMSG(ErrorCode ack);
void getCMDSetMissionMSG(ErrorCode ack);
void getCMDSetSyncMSG(ErrorCode ack);
void getCMDSetVirtualRCMSG(ErrorCode ack);
void getCMDSetMFIOMSG(ErrorCode ack);
void getCMDSetSubscribeMSG(ErrorCode ack);
void getCMDIDSetControlMSG(uint8_t ack, uint32_t version);
void getCMDIDControlMSG(ErrorCode ack);
void getCMDIDTaskMSG(ErrorCode ack);
void getCMDIDSetArmMSG(ErrorCode ack);

}  // namespace ACK
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_ACK_H
