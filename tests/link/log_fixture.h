// A second unit that logs, for the tests of the process-wide Log.
#ifndef ULKA_TEST_LOG_FIXTURE_H
#define ULKA_TEST_LOG_FIXTURE_H

#include "link/log.h"

// The Log this unit found during its own static initialisation, and the one it sees now.
KRO::ULKA::Log *UlkaTest_LogSeenByOtherUnitAtStart();
KRO::ULKA::Log *UlkaTest_LogSeenByOtherUnit();

#endif  // ULKA_TEST_LOG_FIXTURE_H
