/*
 * Takes the address of the process-wide Log during static initialisation and again on each call.
 */
#include "link/log_fixture.h"

namespace {
KRO::ULKA::Log *const s_seenAtStart = &KRO::ULKA::Singleton<KRO::ULKA::Log>::instance();
}

KRO::ULKA::Log *UlkaTest_LogSeenByOtherUnitAtStart() { return s_seenAtStart; }

KRO::ULKA::Log *UlkaTest_LogSeenByOtherUnit() { return &KRO::ULKA::Singleton<KRO::ULKA::Log>::instance(); }
