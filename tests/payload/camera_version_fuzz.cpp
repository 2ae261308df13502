// libFuzzer target of the camera's version reply: any bytes, at most what the module's reply
// buffer holds, in a heap block of exactly their length as the engine hands a reply over.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "link/log.h"
#include "payload/camera_module.h"

using namespace KRO::ULKA;

namespace {

// The module's reply buffer; a longer reply is cut to it before it is parsed.
constexpr size_t kReplyBuffer = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        Log::instance().disableStatusLogging();
        Log::instance().disableErrorLogging();
        return true;
    }();
    (void)quiet;
    const size_t len = size < kReplyBuffer ? size : kReplyBuffer;
    const std::vector<uint8_t> reply(data, data + len);
    CameraVersionTexts texts{"kept", "kept"};
    const bool used = parseCameraVersionReply(reply.data(), len, texts);
    if (used != (len >= 26)) __builtin_trap();
    if (!used) {
        if (texts.model != "kept" || texts.firmware != "kept") __builtin_trap();
        return 0;
    }
    // The model text never runs past the reply, and the firmware is bytes 25 to 22.
    if (texts.model.size() > len - 2 || texts.model.find('\0') != std::string::npos) __builtin_trap();
    char firmware[20];
    std::snprintf(firmware, sizeof firmware, "%u.%u.%u.%u", reply[25], reply[24], reply[23], reply[22]);
    if (texts.firmware != firmware) __builtin_trap();
    return 0;
}
