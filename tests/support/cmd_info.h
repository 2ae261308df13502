// Command descriptors as the link core hands them to a receive handler or to an acknowledgement
// callback, for the tests that call those directly.
#ifndef ULKA_TESTS_SUPPORT_CMD_INFO_H
#define ULKA_TESTS_SUPPORT_CMD_INFO_H

#include <cstdint>

#include "link/ulka_types.h"

namespace ulka_test {

// The command and the length of its data; every other field is zero, for the test to set what
// the code under test reads besides.
inline T_CmdInfo DeliveredInfo(uint8_t cmdSet, uint8_t cmdId, uint32_t dataLen) {
    T_CmdInfo info{};
    info.cmdSet = cmdSet;
    info.cmdId = cmdId;
    info.dataLen = dataLen;
    return info;
}

}  // namespace ulka_test

#endif  // ULKA_TESTS_SUPPORT_CMD_INFO_H
