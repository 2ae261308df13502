#include "sensing/camera_stream_link.h"

#include <netdb.h>
#include <sys/socket.h>
#include <udt/udt.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "sensing/internal/camera_log.h"
#include "vehicle/internal/thread_rule.h"

namespace KRO {
namespace ULKA {

namespace {

struct LinkDefaults {
    std::mutex lock;
    std::string ip = KROCameraStreamLink::DEFAULT_IP;
    std::string fpvPort = KROCameraStreamLink::DEFAULT_FPV_PORT;
    std::string mainPort = KROCameraStreamLink::DEFAULT_MAIN_PORT;
    int attempts = KROCameraStreamLink::DEFAULT_RECONNECT_ATTEMPTS;
    uint32_t pauseMs = KROCameraStreamLink::DEFAULT_RECONNECT_PAUSE_MS;
};

LinkDefaults &defaults() {
    static LinkDefaults d;
    return d;
}

void sleepMs(uint32_t ms) { usleep(ms * 1000u); }

}  // namespace

KROCameraStreamLink::KROCameraStreamLink(CameraType type)
    : camType(type), camNameStr(type == FPV_CAMERA ? "FPV_CAMERA" : "MAIN_CAMERA") {
    // The library counts its users: one start per link, ended when the link goes, so that its
    // threads are gone before its own state is torn down at exit.
    UDT::startup();
    LinkDefaults &d = defaults();
    std::lock_guard<std::mutex> g(d.lock);
    ip = d.ip;
    port = type == FPV_CAMERA ? d.fpvPort : d.mainPort;
    reconnectAttempts = d.attempts;
    reconnectPauseMs = d.pauseMs;
}

KROCameraStreamLink::~KROCameraStreamLink() {
    // Deleted from inside its own callback: the read thread is detached and ends once the
    // callback is back, touching nothing of this link; the stop below does not wait for it.
    ThreadRule::detachIfInside(this);
    cleanup();
    // The read thread is joined here, or, detached, back in the callback with nothing of the
    // library left to call: the last user may take the library down.
    UDT::cleanup();
}

void KROCameraStreamLink::setDefaultPeer(CameraType type, const std::string &address, const std::string &service) {
    LinkDefaults &d = defaults();
    std::lock_guard<std::mutex> g(d.lock);
    d.ip = address;
    (type == FPV_CAMERA ? d.fpvPort : d.mainPort) = service;
}

void KROCameraStreamLink::setDefaultReconnect(int attempts, uint32_t pauseMs) {
    LinkDefaults &d = defaults();
    std::lock_guard<std::mutex> g(d.lock);
    d.attempts = attempts > 0 ? attempts : 1;
    d.pauseMs = pauseMs;
}

void KROCameraStreamLink::setPeer(const std::string &address, const std::string &service) {
    ip = address;
    port = service;
}

void KROCameraStreamLink::setReconnect(int attempts, uint32_t pauseMs) {
    reconnectAttempts = attempts > 0 ? attempts : 1;
    reconnectPauseMs = pauseMs;
}

void KROCameraStreamLink::registerCallback(CAMCALLBACK f, void *param) { cb.bind(this, f, param); }

bool KROCameraStreamLink::init() {
    // Swapping the socket under a running read thread would leave it reading a closed one.
    if (isRunning) {
        return true;
    }
    return connectSocket();
}

void KROCameraStreamLink::closeSocket() {
    int h = fHandle.exchange(-1);
    if (h != -1) {
        UDT::close(h);
    }
}

void KROCameraStreamLink::unInit() { closeSocket(); }

bool KROCameraStreamLink::connectSocket() {
    // The previous socket is closed, not just forgotten, so reconnections leak nothing.
    closeSocket();

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *local = nullptr;
    if (getaddrinfo(nullptr, port.c_str(), &hints, &local) != 0) {
        ULKA_CAM_DEBUG("First try, incorrect network address.");
        return false;
    }
    struct addrinfo *peer = nullptr;
    if (getaddrinfo(ip.c_str(), port.c_str(), &hints, &peer) != 0) {
        ULKA_CAM_DEBUG("Incorrect server address.");
        freeaddrinfo(local);
        return false;
    }

    UDTSOCKET s = UDT::socket(local->ai_family, local->ai_socktype, local->ai_protocol);
    if (s == UDT::INVALID_SOCK) {
        freeaddrinfo(local);
        freeaddrinfo(peer);
        return false;
    }
    int timeout = RECV_TIMEOUT_MS;
    UDT::setsockopt(s, 0, UDT_RCVTIMEO, &timeout, sizeof(timeout));

    bool ok = false;
    UDTSTATUS state = UDT::getsockstate(s);
    if (state == INIT || state == OPENED) {
        if (UDT::connect(s, peer->ai_addr, static_cast<int>(peer->ai_addrlen)) == UDT::ERROR) {
            ULKA_CAM_ERROR("Connect to %s failed, Error: %s\n", camNameStr.c_str(), UDT::getlasterror().getErrorMessage());
        } else {
            ok = true;
        }
    } else if (state == CONNECTED) {
        ok = true;
    }
    freeaddrinfo(local);
    freeaddrinfo(peer);
    if (!ok) {
        UDT::close(s);
        return false;
    }
    fHandle = s;
    ULKA_CAM_STATUS("Connect to %s successful\n", camNameStr.c_str());
    return true;
}

bool KROCameraStreamLink::start() {
    if (isRunning) {
        ULKA_CAM_STATUS("Already reading data from %s\n", camNameStr.c_str());
        return false;
    }
    // A thread that gave up reconnecting, or was stopped from its own callback, has ended (or
    // ends) by itself; it is joined before the next one. Started again from that callback, the
    // thread simply reads on.
    if (PushBindingCalls::insideCall(&cb)) {
        isRunning = true;
        return true;
    }
    if (threadStatus == 0) {
        ThreadRule::joinUnlessInside(readThread, &cb);
        threadStatus = -1;
    }
    // Set before the thread exists, so that its first look at the flag finds it set, and as its
    // callback may delete this link at once: nothing of it is written once the thread runs.
    isRunning = true;
    threadStatus = 0;
    const int created = pthread_create(&readThread, nullptr, readThreadMain, this);
    if (created != 0) {
        isRunning = false;
        ULKA_CAM_ERROR("Error creating camera reading thread for %s\n", camNameStr.c_str());
        ULKA_CAM_ERROR("pthread_create returns %d\n", created);
        threadStatus = -1;
        return false;
    }
    return true;
}

void KROCameraStreamLink::stop() {
    isRunning = false;
    // From the thread's own callback: the thread ends once the callback is back, and the next
    // start, stop or the destructor joins it. Nothing the owner's thread wrote is read here.
    if (PushBindingCalls::insideCall(&cb)) return;
    if (threadStatus == 0) {
        ThreadRule::joinUnlessInside(readThread, &cb);
        threadStatus = -1;
    }
}

void KROCameraStreamLink::cleanup() {
    stop();
    unInit();
}

void *KROCameraStreamLink::readThreadMain(void *arg) {
    static_cast<KROCameraStreamLink *>(arg)->readLoop();
    return nullptr;
}

bool KROCameraStreamLink::reconnect() {
    ULKA_CAM_STATUS("Unable to read from %s lost, retry connecting ...\n", camNameStr.c_str());
    int failed = 0;
    while (!connectSocket() && isRunning) {
        sleepMs(reconnectPauseMs);
        if (failed == reconnectAttempts - 1) {
            isRunning = false;
            unInit();
            ULKA_CAM_ERROR("Unable to reconnect to %s ..., quit reading thread\n", camNameStr.c_str());
            return false;
        }
        ++failed;
    }
    return true;
}

void KROCameraStreamLink::readLoop() {
    ULKA_CAM_STATUS("**** %s data reading thread start! ****\n", camNameStr.c_str());
    std::vector<char> buf(RECV_SIZE);
    int readErrors = 0;
    int reading = -1;
    while (isRunning) {
        reading = fHandle;
        int n = UDT::recv(reading, buf.data(), RECV_SIZE, 0);
        if (n == UDT::ERROR) {
            // Not cleared by a reconnection: until a receive succeeds, every error reconnects.
            if (readErrors > MAX_READ_ERRORS && !reconnect()) {
                return;
            }
            ++readErrors;
        } else {
            readErrors = 0;
            if (n == 0) {
                ULKA_CAM_DEBUG("Reading length 0\n");
            } else {
                PushBindingCalls::Frame call(this);
                cb.deliver([&](const PushBinding<CAMCALLBACK>::Entry &e) {
                    if (e.callback != nullptr) e.callback(e.userData, reinterpret_cast<uint8_t *>(buf.data()), n);
                });
                if (call.ended()) return;
            }
        }
        sleepMs(RECV_PAUSE_MS);
    }
    // A stop from the callback may be followed by a new connection before this thread gets
    // here: only the socket this thread read from is closed.
    int mine = reading;
    if (mine != -1 && fHandle.compare_exchange_strong(mine, -1)) UDT::close(mine);
    ULKA_CAM_STATUS("**** %s reading thread stopped\n", camNameStr.c_str());
}

}  // namespace ULKA
}  // namespace KRO
