// The watchdog is shared support now; this name and its namespace stay for the tests that use them.
#ifndef ULKA_TESTS_SUPPORT_WATCHDOG_ALIAS_H
#define ULKA_TESTS_SUPPORT_WATCHDOG_ALIAS_H

#include "support/watchdog.h"

namespace test_support = ulka_test;

#endif  // ULKA_TESTS_SUPPORT_WATCHDOG_ALIAS_H
