// The log-line reader is shared support now; this name and its namespace stay for the tests
// that use them.
#ifndef ULKA_TESTS_SUPPORT_LOG_LINE_ALIAS_H
#define ULKA_TESTS_SUPPORT_LOG_LINE_ALIAS_H

#include "support/log_line.h"

namespace logline = ulka_test::logline;

#endif  // ULKA_TESTS_SUPPORT_LOG_LINE_ALIAS_H
