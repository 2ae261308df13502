// Request descriptors as every sender starts them, so that the fields a request always carries
// are set in one place and a module names only what its command needs.
#ifndef ULKA_REQUEST_H
#define ULKA_REQUEST_H

#include "link/ulka_types.h"

// A plain (encType 0) request; protoType, channel, session and sequence number stay zero, the
// last three for the engine to fill when the request is sent.
T_CmdInfo UlkaRequest_Make(E_UlkaRoute route, uint8_t sender, uint8_t receiver, uint8_t cmdSet, uint8_t cmdId,
                           uint32_t dataLen, E_UlkaCommandNeedAckType needAck);

#endif  // ULKA_REQUEST_H
