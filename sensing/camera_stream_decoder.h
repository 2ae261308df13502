// H.264 camera video to RGB pictures.
//
// KROCameraStreamDecoder parses and decodes H.264 with FFmpeg and converts every picture to
// packed RGB24; KROCameraImageHandler is the one-picture mailbox between the decoding thread and
// the consumers (each picture goes to one of them); a callback thread of the decoder hands every
// new picture to the user's CameraImageCallback. KROCameraStream ties one camera of a KX07 V2
// aircraft together: a UDT link and a decoder, for a decoded stream, a polled latest picture and
// a raw H.264 export.
#ifndef ULKA_SENSING_CAMERA_STREAM_DECODER_H
#define ULKA_SENSING_CAMERA_STREAM_DECODER_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sensing/camera_stream_link.h"

struct AVCodecContext;
struct AVCodec;
struct AVCodecParserContext;
struct SwsContext;
struct AVFrame;
struct AVPacket;

namespace KRO {
namespace ULKA {

// Packed RGB24, rows top to bottom with no gap: width x height x 3 bytes.
typedef struct CameraRGBImage {
    std::vector<uint8_t> rawData;
    int height = 0;
    int width = 0;
} CameraRGBImage;

typedef void (*CameraImageCallback)(CameraRGBImage pImg, void *userData);
// The bytes are valid only during the call.
typedef void (*H264Callback)(uint8_t *buf, int bufLen, void *userData);

typedef struct H264CbHandler {
    H264Callback cb;
    void *userData;
} H264CbHandler;

class KROCameraImageHandler {
public:
    KROCameraImageHandler() = default;
    ~KROCameraImageHandler() = default;
    KROCameraImageHandler(const KROCameraImageHandler &) = delete;
    KROCameraImageHandler &operator=(const KROCameraImageHandler &) = delete;

    void writeNewImageWithLock(uint8_t *buf, int bufSize, int width, int height);
    // Takes the picture if one is new or comes within the time; false leaves copyOfImage as it
    // was. The wait runs on the monotonic clock and to its end, whatever wakes it early.
    bool getNewImageWithLock(CameraRGBImage &copyOfImage, int timeoutMilliSec);
    // Read without the lock: may be a moment stale.
    bool newImageIsReady() const { return m_newImageFlag; }

private:
    std::mutex m_mutex;
    std::condition_variable m_condv;
    CameraRGBImage m_img;
    std::atomic<bool> m_newImageFlag{false};
};

class KROCameraStreamDecoder {
public:
    KROCameraStreamDecoder() = default;
    ~KROCameraStreamDecoder();
    KROCameraStreamDecoder(const KROCameraStreamDecoder &) = delete;
    KROCameraStreamDecoder &operator=(const KROCameraStreamDecoder &) = delete;

    bool init();
    // Parses and decodes the bytes; every finished picture goes to the mailbox. Bytes given to a
    // decoder that is not set up are dropped.
    void decodeBuffer(const uint8_t *buf, int bufLen);
    // A callback starts the callback thread (or replaces the callback of the running one); null
    // stops and joins it.
    bool registerCallback(CameraImageCallback f, void *param);
    bool getNewImage(CameraRGBImage &copyOfImage, int timeoutMilliSec);
    void cleanup();

    KROCameraImageHandler decodedImageHandler;

private:
    static void *callbackThreadMain(void *arg);
    void callbackLoop();
    void releaseLocked();
    void convertLocked(AVFrame *frame);
    void decodePacketLocked(uint8_t *data, int size);

    bool initSuccess = false;
    pthread_t callbackThread{};
    std::atomic<bool> cbThreadIsRunning{false};
    int cbThreadStatus = -1;
    std::mutex cbLock;
    CameraImageCallback cb = nullptr;
    void *cbUserParam = nullptr;

    std::mutex decodemutex;
    AVCodecContext *pCodecCtx = nullptr;
    const AVCodec *pCodec = nullptr;
    AVCodecParserContext *pCodecParserCtx = nullptr;
    SwsContext *pSwsCtx = nullptr;
    AVFrame *pFrameYUV = nullptr;
    AVFrame *pFrameRGB = nullptr;
    AVPacket *pPacket = nullptr;
    uint8_t *rgbBuf = nullptr;
    size_t bufSize = 0;
    int rgbWidth = 0;
    int rgbHeight = 0;
    // The parser reads a little past its input: the bytes go through this padded copy.
    std::vector<uint8_t> padded;
};

// Its callbacks may stop, start or delete the stream from inside: a delete there leaves the read
// (or picture) thread to end by itself once the callback is back.
class KROCameraStream {
public:
    explicit KROCameraStream(CameraType type);
    ~KROCameraStream();
    KROCameraStream(const KROCameraStream &) = delete;
    KROCameraStream &operator=(const KROCameraStream &) = delete;

    bool startCameraStream(CameraImageCallback cb, void *cbParam);
    void stopCameraStream();
    bool getCurrentImage(CameraRGBImage &copyOfImage);
    bool newImageIsReady();
    bool startCameraH264(H264Callback cb, void *cbParam);
    void stopCameraH264();

    KROCameraStreamLink *getStreamLink() { return rawDataStream; }

private:
    static void decodeStream(void *param, uint8_t *buf, int len);
    static void exportH264Cb(void *param, uint8_t *buf, int len);
    bool prepare();

    KROCameraStreamLink *rawDataStream;
    KROCameraStreamDecoder *decoder;
    [[maybe_unused]] CameraType cameraType;
    std::string cameraNameStr;
    CameraRGBImage latestImage;
    // Each stream keeps its own export record, so two cameras exporting at once each reach
    // their own callback.
    H264CbHandler h264Handler{nullptr, nullptr};
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SENSING_CAMERA_STREAM_DECODER_H
