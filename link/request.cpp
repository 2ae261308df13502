/*
 * Builds a request descriptor from its arguments and returns it by value, checking none of them.
 */
#include "link/request.h"

T_CmdInfo UlkaRequest_Make(E_UlkaRoute route, uint8_t sender, uint8_t receiver, uint8_t cmdSet, uint8_t cmdId,
                           uint32_t dataLen, E_UlkaCommandNeedAckType needAck) {
    // Zeroed first, so fields not assigned below never hold indeterminate values.
    T_CmdInfo info{};
    info.packetType = ULKA_COMMAND_PACKET_TYPE_REQUEST;
    info.needAck = needAck;
    info.encType = 0;
    info.sender = sender;
    info.receiver = receiver;
    info.cmdSet = cmdSet;
    info.cmdId = cmdId;
    info.dataLen = dataLen;
    info.addr = route;
    return info;
}
