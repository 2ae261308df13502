// What every blocking form of the flight modules shares: the wait of one try, worked out from
// the caller's timeout, and the reading of the reply it gets back from the LegacyLinker.
#ifndef ULKA_FLIGHT_BLOCKING_FORM_H
#define ULKA_FLIGHT_BLOCKING_FORM_H

#include <cstddef>
#include <cstdint>

#include "vehicle/ack.h"

namespace KRO {
namespace ULKA {

// timeout units of unitMs each, multiplied in 64 bits and clamped to the longest wait the older
// interface passes on. False for a negative timeout: the form refuses it before sending anything
// (InstInitParamInvalid, or the system-error code where the form returns an ACK::ErrorCode).
bool blockingTryMs(int timeout, int unitMs, int &tryMs);

// The common reply at the start of a blocking reply slot. An answer to cmd that carries fewer
// than recordBytes data bytes reads as no response, as the callback forms read an empty reply,
// unless its code already tells a failure; a time-out or a link failure keeps its own code.
ACK::ErrorCode blockingAck(const void *slot, const uint8_t *cmd, size_t recordBytes);

// True when the slot holds an answer to cmd with at least recordBytes data bytes.
bool blockingAnswerCovers(const void *slot, const uint8_t *cmd, size_t recordBytes);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_BLOCKING_FORM_H
