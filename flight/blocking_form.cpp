/*
 * Turns a caller's wait count into milliseconds and an untyped answer slot into an ErrorCode, so
 * that a blocking call does not take a truncated reply for success. An answer to another command
 * passes through unaltered.
 */
#include "flight/internal/blocking_form.h"

#include <climits>
#include <cstring>

#include "vehicle/error_code.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

bool blockingTryMs(int timeout, int unitMs, int &tryMs) {
    tryMs = 0;
    if (timeout < 0 || unitMs < 0) return false;
    // Multiplied in 64 bits, then clamped: 10 units of 500 ms give 5000, while 5000000 units would
    // give 2500000000 and become INT_MAX.
    const int64_t ms = static_cast<int64_t>(timeout) * static_cast<int64_t>(unitMs);
    tryMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    return true;
}

namespace {

bool isAnswerTo(const ACK::Entry &info, const uint8_t *cmd) {
    return cmd != nullptr && info.cmd_set == cmd[0] && info.cmd_id == cmd[1];
}

size_t dataBytes(const ACK::Entry &info) {
    // A length below the base yields 0 instead of wrapping to a huge size_t.
    return info.len > ACK::ENTRY_LENGTH_BASE ? static_cast<size_t>(info.len - ACK::ENTRY_LENGTH_BASE) : 0;
}

}  // namespace

ACK::ErrorCode blockingAck(const void *slot, const uint8_t *cmd, size_t recordBytes) {
    ACK::ErrorCode ack{};
    if (slot == nullptr) {
        ack.data = ErrorCode::CommonACK::SYSTEM_ERROR;
        return ack;
    }
    std::memcpy(&ack, slot, sizeof ack);
    // A short answer that still names a failure keeps it: the aircraft answers most refusals
    // with the code alone.
    const size_t have = dataBytes(ack.info);
    // With recordBytes 4, a lone SUCCESS byte becomes NO_RESPONSE_ERROR, while a lone byte with
    // another code stays.
    if (isAnswerTo(ack.info, cmd) && have < recordBytes && (have == 0 || ack.data == ErrorCode::CommonACK::SUCCESS)) {
        ack.data = ErrorCode::CommonACK::NO_RESPONSE_ERROR;
    }
    return ack;
}

bool blockingAnswerCovers(const void *slot, const uint8_t *cmd, size_t recordBytes) {
    if (slot == nullptr) return false;
    ACK::Entry info{};
    std::memcpy(&info, slot, sizeof info);
    return isAnswerTo(info, cmd) && dataBytes(info) >= recordBytes;
}

}  // namespace ULKA
}  // namespace KRO
