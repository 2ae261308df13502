// The client of one camera's H.264 byte stream on KX07 V2 aircraft: a UDT socket to the aircraft
// on the USB network link and a read thread that hands every received chunk to a data callback,
// reconnecting when the stream stalls. It does not look into the bytes.
//
// The peer's address and port are settings (the product's defaults below), as are the number of
// reconnection attempts and the pause between them. Log lines use the log's short head.
#ifndef ULKA_SENSING_CAMERA_STREAM_LINK_H
#define ULKA_SENSING_CAMERA_STREAM_LINK_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "vehicle/push_binding.h"

namespace KRO {
namespace ULKA {

enum CameraType {
    FPV_CAMERA = 0,
    MAIN_CAMERA = 1,
};

// Called on the read thread once per received chunk; the bytes are valid only during the call.
typedef void (*CAMCALLBACK)(void *param, uint8_t *buf, int len);

class KROCameraStreamLink {
public:
    static constexpr const char *DEFAULT_IP = "192.168.42.2";
    static constexpr const char *DEFAULT_FPV_PORT = "40003";
    static constexpr const char *DEFAULT_MAIN_PORT = "40001";
    static constexpr int RECV_TIMEOUT_MS = 100;
    static constexpr int RECV_SIZE = 128000;
    static constexpr uint32_t RECV_PAUSE_MS = 20;
    // More consecutive receive errors than this start a reconnection.
    static constexpr int MAX_READ_ERRORS = 10;
    static constexpr int DEFAULT_RECONNECT_ATTEMPTS = 11;
    static constexpr uint32_t DEFAULT_RECONNECT_PAUSE_MS = 100;

    explicit KROCameraStreamLink(CameraType type);
    ~KROCameraStreamLink();
    KROCameraStreamLink(const KROCameraStreamLink &) = delete;
    KROCameraStreamLink &operator=(const KROCameraStreamLink &) = delete;

    // Connects a new socket; true when connected. While the read thread runs, the socket is the
    // thread's: init leaves it alone and reports true.
    bool init();
    void unInit();
    // Starts the read thread on the connected socket; false when it runs already or cannot start.
    bool start();
    // Asks the read thread to end and waits for it.
    void stop();
    void cleanup();
    void registerCallback(CAMCALLBACK f, void *param);
    bool isThreadRunning() const { return isRunning; }

    // Settings of this link; change them while no thread runs.
    void setPeer(const std::string &address, const std::string &service);
    void setReconnect(int attempts, uint32_t pauseMs);
    const std::string &getPeerAddress() const { return ip; }
    const std::string &getPeerPort() const { return port; }

    // The settings later links of this camera type start with.
    static void setDefaultPeer(CameraType type, const std::string &address, const std::string &service);
    static void setDefaultReconnect(int attempts, uint32_t pauseMs);

private:
    static void *readThreadMain(void *arg);
    void readLoop();
    bool connectSocket();
    bool reconnect();
    void closeSocket();

    [[maybe_unused]] CameraType camType;
    std::string camNameStr;
    std::string ip;
    std::string port;
    std::atomic<int> fHandle{-1};
    pthread_t readThread{};
    int threadStatus = -1;
    std::atomic<bool> isRunning{false};
    // cb and cbParam; the read thread calls with no lock held, so the callback may stop or
    // re-register on this link.
    PushBinding<CAMCALLBACK> cb;
    int reconnectAttempts;
    uint32_t reconnectPauseMs;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SENSING_CAMERA_STREAM_LINK_H
