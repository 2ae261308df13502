// Decoding and RGB conversion of the checked-in H.264 clip: the camera stream decoder against a
// plain libavcodec parse / send / receive loop with sws_scale, same threads and same converter.
// Each iteration feeds the whole clip (32 pictures) in 128,000-byte chunks, as the link hands
// them over; the decoders live across iterations, as they do on a running stream.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "link/log.h"
#include "sensing/camera_stream_decoder.h"

using namespace KRO::ULKA;

namespace {

// Feeds the same clip to two decoders and compares their speed. clip() loads the file once, and
// both loops cut it into kChunk pieces without regard to picture limits, so each decoder has to
// join the pieces itself. The stream decoder is asked for at most one picture after each piece,
// while PlainDecoder converts each frame it receives. Both rates assume kPictures per pass, and
// the pictures really seen are reported as separate counters. A further benchmark times polls of a
// mailbox that is given nothing.
const size_t kChunk = 128000;
const int kPictures = 32;

const std::vector<uint8_t> &clip() {
    // The initialiser runs on the first call only, so later calls return the same bytes without
    // touching the disk.
    static const std::vector<uint8_t> bytes = [] {
        std::ifstream in(std::string(ULKA_SENSING_DATA_DIR) + "/clip_64x48.h264", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

void BM_CameraStreamDecoder(benchmark::State &state) {
    Singleton<Log>::instance().disableStatusLogging();
    KROCameraStreamDecoder d;
    if (!d.init()) {
        state.SkipWithError("decoder set-up failed");
        return;
    }
    const std::vector<uint8_t> &c = clip();
    int64_t pictures = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < c.size(); at += kChunk) {
            // The last piece is whatever remains: 300,000 bytes would go in as 128,000, 128,000
            // and 44,000.
            size_t n = std::min(kChunk, c.size() - at);
            d.decodeBuffer(c.data() + at, static_cast<int>(n));
            CameraRGBImage img;
            // One take per piece, however many pictures that piece completed, so mailbox_takes can
            // stay well below the number decoded. That is why the rate is not based on it.
            if (d.getNewImage(img, 0)) {
                ++pictures;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kPictures);
    state.counters["mailbox_takes"] = static_cast<double>(pictures);
}
BENCHMARK(BM_CameraStreamDecoder)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// A poll of an empty mailbox, as a reader that takes pictures between pieces of the stream does
// after nearly every piece: it must cost a lock, not a sleep.
void BM_PollOfAnEmptyMailbox(benchmark::State &state) {
    KROCameraImageHandler mailbox;
    CameraRGBImage img;
    int64_t taken = 0;
    for (auto _ : state) {
        if (mailbox.getNewImageWithLock(img, 0)) {
            ++taken;
        }
    }
    // Nothing puts a picture into this mailbox, so any count other than 0 means the benchmark did
    // not time the empty case.
    state.counters["taken"] = static_cast<double>(taken);
}
BENCHMARK(BM_PollOfAnEmptyMailbox)->UseRealTime();

// The reference decoder. Parser and codec state carry over from one feed() to the next, which lets
// a picture begin in one piece and end in another.
struct PlainDecoder {
    AVCodecContext *ctx = nullptr;
    AVCodecParserContext *parser = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    SwsContext *sws = nullptr;
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> padded;
    int64_t pictures = 0;

    PlainDecoder() {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx = avcodec_alloc_context3(codec);
        // With several threads libavcodec may return a frame some packets after its data went in.
        // feed() never flushes, so late frames come out during a later pass, and those still held
        // at the end are not counted in pictures.
        ctx->thread_count = 4;
        ctx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
        avcodec_open2(ctx, codec, nullptr);
        parser = av_parser_init(AV_CODEC_ID_H264);
        frame = av_frame_alloc();
        pkt = av_packet_alloc();
    }
    ~PlainDecoder() {
        sws_freeContext(sws);
        av_packet_free(&pkt);
        av_frame_free(&frame);
        av_parser_close(parser);
        avcodec_free_context(&ctx);
    }
    void convert() {
        // The cached context is reused while size and pixel format stay the same and is replaced
        // when they change, so the scaler is not set up again for each picture.
        sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                   frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr,
                                   nullptr);
        // Three bytes per pixel plus 64 spare bytes after the last row: a 64 by 48 picture takes
        // 9216 + 64 = 9280 bytes, with a stride of 192.
        rgb.resize(static_cast<size_t>(frame->width) * frame->height * 3 + 64);
        uint8_t *dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
        int stride[4] = {frame->width * 3, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
        ++pictures;
    }
    void feed(const uint8_t *data, size_t len) {
        padded.assign(data, data + len);
        // libavcodec's readers may run past the end of the input, so the copy carries zeroed
        // padding. left counts only the real bytes, so the padding is not parsed as stream data.
        padded.resize(len + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        const uint8_t *at = padded.data();
        int left = static_cast<int>(len);
        while (left > 0) {
            uint8_t *out = nullptr;
            int outSize = 0;
            int used = av_parser_parse2(parser, ctx, &out, &outSize, at, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            // Nothing consumed and nothing produced means no progress, and going on would loop
            // forever. Zero bytes consumed with a packet produced is normal and must still be
            // decoded.
            if (used <= 0 && outSize == 0) {
                break;
            }
            at += used;
            left -= used;
            // The parser has kept the bytes but has no complete packet yet.
            if (outSize == 0) {
                continue;
            }
            // The packet only borrows the parser's output, which it does not own, so it has to be
            // sent before the next parse call.
            pkt->data = out;
            pkt->size = outSize;
            if (avcodec_send_packet(ctx, pkt) == 0) {
                // One packet may release no frame or several. Taking them all leaves the decoder
                // ready to accept the next packet.
                while (avcodec_receive_frame(ctx, frame) == 0) {
                    convert();
                    av_frame_unref(frame);
                }
            }
        }
    }
};

void BM_PlainLibavcodecLoop(benchmark::State &state) {
    PlainDecoder d;
    const std::vector<uint8_t> &c = clip();
    for (auto _ : state) {
        for (size_t at = 0; at < c.size(); at += kChunk) {
            d.feed(c.data() + at, std::min(kChunk, c.size() - at));
        }
    }
    state.SetItemsProcessed(state.iterations() * kPictures);
    state.counters["pictures"] = static_cast<double>(d.pictures);
}
BENCHMARK(BM_PlainLibavcodecLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
