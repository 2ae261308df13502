// The watchdog is shared support now; this name and its namespace stay for the tests that use them.
#ifndef ULKA_TESTS_WATCHDOG_H
#define ULKA_TESTS_WATCHDOG_H

#include "support/watchdog.h"

namespace test_support = ulka_test;

#endif  // ULKA_TESTS_WATCHDOG_H
