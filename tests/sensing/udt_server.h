// A UDT server on 127.0.0.1 that plays the aircraft's end of a camera stream: each connection it
// accepts takes the next scripted session (bytes sent in pieces, then closed or kept open and
// silent).
#ifndef ULKA_TESTS_SENSING_UDT_SERVER_H
#define ULKA_TESTS_SENSING_UDT_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sensing_test {

struct UdtSession {
    std::vector<uint8_t> bytes;
    size_t piece = 64000;
    int pauseMs = 0;         // between pieces
    bool closeAfter = false;  // else the connection stays open, silent
    bool closeListenerAfter = false;  // the port then answers no more (once taken, if `taken` is set)
    // When set, the session is played again on every further connection until this says the
    // client has taken it: a client that gives up a connection before its first read loses what
    // was sent on it, which a busy machine can make happen at any reconnection.
    std::function<bool()> taken{};
    // When set, the session waits for this (30 s at most) before its first byte. What is sent
    // before the client's connect has returned can be held up by the library for seconds on a
    // busy machine, longer than the link waits for a byte; a test that needs the whole stream
    // on one connection says here when the client is connected.
    std::function<bool()> ready{};
};

class UdtServer {
public:
    UdtServer();
    ~UdtServer();
    std::string port() const { return port_; }
    void add(UdtSession s);
    int accepts() const { return accepts_; }
    std::vector<std::chrono::steady_clock::time_point> acceptTimes();
    void closeListener();

private:
    void run();

    int listener_ = -1;
    int keeper_ = -1;
    std::string port_;
    std::mutex lock_;
    std::deque<UdtSession> sessions_;
    std::vector<int> open_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    std::function<bool()> closeOnceTaken_;  // the server thread's own
    std::atomic<int> accepts_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{true};
    std::thread thread_;
};

// Waits up to the limit for the condition; true when it came.
template <class F>
bool waitFor(F cond, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace sensing_test

#endif  // ULKA_TESTS_SENSING_UDT_SERVER_H
