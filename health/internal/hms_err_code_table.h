// The health alarm texts: one row per alarm id, a text for the ground and one for the air.
//
// Rows 0 to 547 hold the aircraft's alarms, grouped by the top byte of the id (the part of the
// aircraft) and unsorted; rows 548 to 599 hold id 0 and empty texts. Look-ups scan every row.
// Texts may hold the placeholders "%alarmid", "%index" and "%component_index", each at most
// once; they are filled in a copy and the row itself never changes. An empty in-flight text
// means the alarm is not shown while the aircraft is in the air.
//
// The table is a constant array, so it needs no set-up and outlives every caller.
#ifndef ULKA_HEALTH_HMS_ERR_CODE_TABLE_H
#define ULKA_HEALTH_HMS_ERR_CODE_TABLE_H

#include <cstdint>

namespace KRO {
namespace ULKA {

struct HMSErrCodeInfo {
    uint32_t alarmId;
    const char *groundAlarmInfo;  // UTF-8, never null
    const char *flyAlarmInfo;     // UTF-8, never null; empty when the alarm has none
};

constexpr int dbHMSErrNum = 600;

extern const HMSErrCodeInfo hmsErrCodeInfoTbl[dbHMSErrNum];

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_HEALTH_HMS_ERR_CODE_TABLE_H
