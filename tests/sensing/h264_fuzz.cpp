// libFuzzer target of the camera stream decoder: H.264 bytes as the aircraft's video push
// delivers them, into decodeBuffer, and every finished picture taken from the mailbox. Byte 0
// picks the size of the pieces the stream arrives in; the rest is the stream. Each input gets a
// decoder set up afresh, so a crash replays from its input alone.
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "link/log.h"
#include "sensing/camera_stream_decoder.h"

using namespace KRO::ULKA;

namespace {

volatile uint32_t g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static KROCameraStreamDecoder *decoder = [] {
        Log::instance().disableStatusLogging();
        Log::instance().disableErrorLogging();
        av_log_set_level(AV_LOG_QUIET);
        return new KROCameraStreamDecoder();
    }();
    if (size < 1) return 0;
    if (!decoder->init()) __builtin_trap();
    static const size_t kPieces[] = {1, 7, 188, 1400, 4096, 128000, 1 << 20, 64};
    const size_t piece = kPieces[data[0] % 8];
    size_t pos = 1;
    while (pos < size) {
        const size_t n = piece < size - pos ? piece : size - pos;
        // Each piece in a block of exactly its size, as the push hands it over.
        std::vector<uint8_t> bytes(data + pos, data + pos + n);
        decoder->decodeBuffer(bytes.data(), static_cast<int>(n));
        pos += n;
        CameraRGBImage picture;
        if (decoder->getNewImage(picture, 0)) {
            if (picture.rawData.size() != static_cast<size_t>(picture.width) * picture.height * 3) __builtin_trap();
            g_sink = picture.rawData.empty() ? 0 : picture.rawData.back();
        }
    }
    decoder->cleanup();
    return 0;
}
