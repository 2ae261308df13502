#include "sensing/camera_stream_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "sensing/internal/camera_log.h"
#include "vehicle/push_binding.h"
#include "vehicle/internal/thread_rule.h"

namespace KRO {
namespace ULKA {

namespace {

const int kDecoderThreads = 4;
const int kCallbackWaitMs = 1000;
const int kCurrentImageWaitMs = 20;
// sws_scale may store whole vector words at the end of a row.
const size_t kRgbSlack = 64;

}  // namespace

// ---- KROCameraImageHandler ----

void KROCameraImageHandler::writeNewImageWithLock(uint8_t *buf, int bufSize, int width, int height) {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (buf != nullptr && bufSize > 0) {
            m_img.rawData.assign(buf, buf + bufSize);
        } else {
            m_img.rawData.clear();
        }
        m_img.height = height;
        m_img.width = width;
        m_newImageFlag = true;
    }
    m_condv.notify_one();
}

bool KROCameraImageHandler::getNewImageWithLock(CameraRGBImage &copyOfImage, int timeoutMilliSec) {
    std::unique_lock<std::mutex> g(m_mutex);
    if (timeoutMilliSec <= 0) {
        // A poll: a timed wait on a deadline already past still sleeps in the kernel, and on a
        // busy machine that sleep lasts until the thread is scheduled again.
        if (!m_newImageFlag) {
            return false;
        }
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliSec);
        if (!m_condv.wait_until(g, deadline, [this] { return m_newImageFlag.load(); })) {
            return false;
        }
    }
    copyOfImage = m_img;
    m_newImageFlag = false;
    return true;
}

// ---- KROCameraStreamDecoder ----

KROCameraStreamDecoder::~KROCameraStreamDecoder() {
    // Deleted from inside the picture callback: the callback thread is detached and ends once the
    // callback is back, touching nothing of this decoder.
    ThreadRule::detachIfInside(this);
    registerCallback(nullptr, nullptr);
    cleanup();
}

bool KROCameraStreamDecoder::init() {
    std::lock_guard<std::mutex> g(decodemutex);
    if (initSuccess) {
        ULKA_CAM_STATUS("Decoder already initialized.\n");
        return true;
    }
    // What a failed earlier set-up left behind.
    releaseLocked();
    pCodecCtx = avcodec_alloc_context3(nullptr);
    if (pCodecCtx == nullptr) {
        return false;
    }
    pCodecCtx->thread_count = kDecoderThreads;
    // Pictures are shown also before the first key frame; set before opening so that every
    // decoding thread's copy of the context has it.
    pCodecCtx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    pCodec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (pCodec == nullptr || avcodec_open2(pCodecCtx, pCodec, nullptr) < 0) {
        return false;
    }
    pCodecParserCtx = av_parser_init(AV_CODEC_ID_H264);
    if (pCodecParserCtx == nullptr) {
        return false;
    }
    pFrameYUV = av_frame_alloc();
    pFrameRGB = av_frame_alloc();
    pPacket = av_packet_alloc();
    if (pFrameYUV == nullptr || pFrameRGB == nullptr || pPacket == nullptr) {
        return false;
    }
    ULKA_CAM_STATUS("All components for decoding initialized ...\n");
    ULKA_CAM_DEBUG("Decoder Version = %d\n", static_cast<int>(avcodec_version()));
    initSuccess = true;
    return true;
}

void KROCameraStreamDecoder::decodeBuffer(const uint8_t *buf, int bufLen) {
    std::lock_guard<std::mutex> g(decodemutex);
    if (!initSuccess || pCodecParserCtx == nullptr || pCodecCtx == nullptr || buf == nullptr || bufLen <= 0) {
        return;
    }
    size_t len = static_cast<size_t>(bufLen);
    if (padded.size() < len + AV_INPUT_BUFFER_PADDING_SIZE) {
        padded.resize(len + AV_INPUT_BUFFER_PADDING_SIZE);
    }
    memcpy(padded.data(), buf, len);
    memset(padded.data() + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);

    const uint8_t *at = padded.data();
    int remaining = bufLen;
    while (remaining > 0) {
        uint8_t *out = nullptr;
        int outSize = 0;
        int used = av_parser_parse2(pCodecParserCtx, pCodecCtx, &out, &outSize, at, remaining, AV_NOPTS_VALUE,
                                    AV_NOPTS_VALUE, 0);
        if (used < 0 || (used == 0 && outSize == 0)) {
            break;
        }
        at += used;
        remaining -= used;
        if (outSize > 0) {
            decodePacketLocked(out, outSize);
        }
    }
}

void KROCameraStreamDecoder::decodePacketLocked(uint8_t *data, int size) {
    pPacket->data = data;
    pPacket->size = size;
    int sent = avcodec_send_packet(pCodecCtx, pPacket);
    for (int pass = 0; pass < 2; ++pass) {
        while (avcodec_receive_frame(pCodecCtx, pFrameYUV) == 0) {
            convertLocked(pFrameYUV);
            av_frame_unref(pFrameYUV);
        }
        if (sent != AVERROR(EAGAIN)) {
            break;
        }
        sent = avcodec_send_packet(pCodecCtx, pPacket);
    }
    pPacket->data = nullptr;
    pPacket->size = 0;
}

void KROCameraStreamDecoder::convertLocked(AVFrame *frame) {
    int w = frame->width;
    int h = frame->height;
    if (w <= 0 || h <= 0) {
        return;
    }
    // Follows a change of picture size or format: the cached converter is remade only then.
    pSwsCtx = sws_getCachedContext(pSwsCtx, w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_RGB24,
                                   SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (pSwsCtx == nullptr) {
        return;
    }
    int size = av_image_get_buffer_size(AV_PIX_FMT_RGB24, w, h, 1);
    if (size <= 0) {
        return;
    }
    if (rgbBuf == nullptr || w != rgbWidth || h != rgbHeight) {
        av_free(rgbBuf);
        rgbBuf = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(size) + kRgbSlack));
        if (rgbBuf == nullptr) {
            rgbWidth = rgbHeight = 0;
            return;
        }
        bufSize = static_cast<size_t>(size);
        rgbWidth = w;
        rgbHeight = h;
        av_image_fill_arrays(pFrameRGB->data, pFrameRGB->linesize, rgbBuf, AV_PIX_FMT_RGB24, w, h, 1);
    }
    sws_scale(pSwsCtx, frame->data, frame->linesize, 0, h, pFrameRGB->data, pFrameRGB->linesize);
    pFrameRGB->width = w;
    pFrameRGB->height = h;
    decodedImageHandler.writeNewImageWithLock(rgbBuf, static_cast<int>(bufSize), w, h);
}

void KROCameraStreamDecoder::releaseLocked() {
    initSuccess = false;
    if (pSwsCtx != nullptr) {
        sws_freeContext(pSwsCtx);
        pSwsCtx = nullptr;
    }
    av_frame_free(&pFrameYUV);
    if (pCodecParserCtx != nullptr) {
        av_parser_close(pCodecParserCtx);
        pCodecParserCtx = nullptr;
    }
    // Closes the codec and frees the context in one call.
    avcodec_free_context(&pCodecCtx);
    pCodec = nullptr;
    av_freep(&rgbBuf);
    rgbWidth = rgbHeight = 0;
    av_frame_free(&pFrameRGB);
    av_packet_free(&pPacket);
}

void KROCameraStreamDecoder::cleanup() {
    std::lock_guard<std::mutex> g(decodemutex);
    releaseLocked();
}

bool KROCameraStreamDecoder::getNewImage(CameraRGBImage &copyOfImage, int timeoutMilliSec) {
    return decodedImageHandler.getNewImageWithLock(copyOfImage, timeoutMilliSec);
}

bool KROCameraStreamDecoder::registerCallback(CameraImageCallback f, void *param) {
    {
        std::lock_guard<std::mutex> g(cbLock);
        cb = f;
        cbUserParam = param;
    }
    if (f == nullptr) {
        // From the thread's own callback (a stop inside the picture callback): it ends once the
        // callback is back, and the next registration or the destructor joins it.
        if (PushBindingCalls::insideCall(this)) {
            cbThreadIsRunning = false;
            return true;
        }
        if (cbThreadStatus == 0) {
            cbThreadIsRunning = false;
            ThreadRule::joinUnlessInside(callbackThread, this);
            cbThreadStatus = -1;
        }
        return true;
    }
    if (cbThreadIsRunning) {
        ULKA_CAM_ERROR("Callback thread already running!\n");
        return true;
    }
    // Stopped from its own callback: registered again from that same callback it simply runs
    // on; otherwise it is joined before the next one.
    if (PushBindingCalls::insideCall(this)) {
        cbThreadIsRunning = true;
        return true;
    }
    if (cbThreadStatus == 0) {
        ThreadRule::joinUnlessInside(callbackThread, this);
        cbThreadStatus = -1;
    }
    cbThreadIsRunning = true;
    // Nothing of the decoder is written once the thread runs: its callback may delete it.
    cbThreadStatus = 0;
    if (pthread_create(&callbackThread, nullptr, callbackThreadMain, this) != 0) {
        ULKA_CAM_ERROR("User called thread creation failed!\n");
        cbThreadIsRunning = false;
        cbThreadStatus = -1;
        return false;
    }
    ULKA_CAM_STATUS("User callback thread created successfully!\n");
    return true;
}

void *KROCameraStreamDecoder::callbackThreadMain(void *arg) {
    static_cast<KROCameraStreamDecoder *>(arg)->callbackLoop();
    return nullptr;
}

void KROCameraStreamDecoder::callbackLoop() {
    ULKA_CAM_STATUS("****** Decoder Callback Thread Start ******\n");
    usleep(50 * 1000);
    while (cbThreadIsRunning) {
        CameraRGBImage img;
        if (!decodedImageHandler.getNewImageWithLock(img, kCallbackWaitMs)) {
            ULKA_CAM_DEBUG("Decoder Callback Thread: Get image time out\n");
            continue;
        }
        CameraImageCallback f;
        void *param;
        {
            std::lock_guard<std::mutex> g(cbLock);
            f = cb;
            param = cbUserParam;
        }
        if (f != nullptr) {
            // Marks this thread as inside the decoder's callback, for a stop from within it.
            PushBindingCalls::Frame frame(this);
            f(img, param);
            if (frame.ended()) return;
        }
    }
    ULKA_CAM_STATUS("Decoder Callback Thread Stopped...\n");
}

// ---- KROCameraStream ----

KROCameraStream::KROCameraStream(CameraType type)
    : rawDataStream(new KROCameraStreamLink(type)),
      decoder(new KROCameraStreamDecoder()),
      cameraType(type),
      cameraNameStr(type == FPV_CAMERA ? "FPV_CAMERA" : "MAIN_CAMERA") {}

KROCameraStream::~KROCameraStream() {
    // The link first: its read thread feeds the decoder.
    delete rawDataStream;
    rawDataStream = nullptr;
    delete decoder;
    decoder = nullptr;
}

void KROCameraStream::decodeStream(void *param, uint8_t *buf, int len) {
    static_cast<KROCameraStreamDecoder *>(param)->decodeBuffer(buf, len);
}

void KROCameraStream::exportH264Cb(void *param, uint8_t *buf, int len) {
    H264CbHandler *h = static_cast<H264CbHandler *>(param);
    if (h->cb != nullptr) {
        h->cb(buf, len, h->userData);
    }
}

bool KROCameraStream::prepare() {
    if (!rawDataStream->init()) {
        ULKA_CAM_ERROR("Initialize %s failed\nDouble check USB connection or re-plug in USB cable.\n",
                       cameraNameStr.c_str());
        return false;
    }
    if (!decoder->init()) {
        ULKA_CAM_ERROR("There is issue with decoder for %s, please restart the program.\n", cameraNameStr.c_str());
        return false;
    }
    return true;
}

bool KROCameraStream::startCameraStream(CameraImageCallback cb, void *cbParam) {
    if (!prepare()) {
        return false;
    }
    rawDataStream->registerCallback(decodeStream, decoder);
    if (!rawDataStream->start()) {
        return false;
    }
    return decoder->registerCallback(cb, cbParam);
}

void KROCameraStream::stopCameraStream() {
    decoder->registerCallback(nullptr, nullptr);
    rawDataStream->cleanup();
    rawDataStream->registerCallback(nullptr, nullptr);
    decoder->cleanup();
}

bool KROCameraStream::getCurrentImage(CameraRGBImage &copyOfImage) {
    return decoder->getNewImage(copyOfImage, kCurrentImageWaitMs);
}

bool KROCameraStream::newImageIsReady() { return decoder->decodedImageHandler.newImageIsReady(); }

bool KROCameraStream::startCameraH264(H264Callback cb, void *cbParam) {
    if (!prepare()) {
        return false;
    }
    if (rawDataStream->isThreadRunning()) {
        // The running thread reads the record; it is not rewritten under it.
        return rawDataStream->start();
    }
    h264Handler.cb = cb;
    h264Handler.userData = cbParam;
    rawDataStream->registerCallback(exportH264Cb, &h264Handler);
    return rawDataStream->start();
}

void KROCameraStream::stopCameraH264() { stopCameraStream(); }

}  // namespace ULKA
}  // namespace KRO
