#include "sensing/udt_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <udt/udt.h>

#include <cstring>

namespace sensing_test {

UdtServer::UdtServer() {
    UDT::startup();
    listener_ = UDT::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (UDT::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == UDT::ERROR) {
        return;
    }
    int len = sizeof(addr);
    UDT::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = std::to_string(ntohs(addr.sin_port));
    // A second socket on the port keeps the library's queues for it until the server goes. Torn
    // down while the link is still connecting to it (a closed listener, in this process), they
    // can deadlock inside the library; a peer on another host never shares them.
    keeper_ = UDT::socket(AF_INET, SOCK_STREAM, 0);
    UDT::bind(keeper_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    UDT::listen(listener_, 4);
    // Polled, so that the server thread can be stopped.
    bool block = false;
    UDT::setsockopt(listener_, 0, UDT_RCVSYN, &block, sizeof(block));
    thread_ = std::thread([this] { run(); });
}

UdtServer::~UdtServer() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    for (int s : open_) {
        UDT::close(s);
    }
    closeListener();
    if (keeper_ != -1) {
        UDT::close(keeper_);
    }
    // Paired with the start above: the library's threads end before the process does.
    UDT::cleanup();
}

void UdtServer::add(UdtSession s) {
    std::lock_guard<std::mutex> g(lock_);
    sessions_.push_back(std::move(s));
}

std::vector<std::chrono::steady_clock::time_point> UdtServer::acceptTimes() {
    std::lock_guard<std::mutex> g(lock_);
    return times_;
}

void UdtServer::closeListener() {
    if (listening_.exchange(false) && listener_ != -1) {
        UDT::close(listener_);
    }
}

void UdtServer::run() {
    while (!stop_) {
        if (closeOnceTaken_ && closeOnceTaken_()) {
            closeOnceTaken_ = nullptr;
            closeListener();
        }
        if (!listening_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        sockaddr_in peer;
        int len = sizeof(peer);
        UDTSOCKET c = UDT::accept(listener_, reinterpret_cast<sockaddr *>(&peer), &len);
        if (c == UDT::INVALID_SOCK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        UdtSession s;
        {
            std::lock_guard<std::mutex> g(lock_);
            times_.push_back(std::chrono::steady_clock::now());
            while (!sessions_.empty() && sessions_.front().taken && sessions_.front().taken()) {
                sessions_.pop_front();
            }
            if (!sessions_.empty()) {
                if (sessions_.front().taken) {
                    s = sessions_.front();
                } else {
                    s = std::move(sessions_.front());
                    sessions_.pop_front();
                }
            }
        }
        ++accepts_;
        if (s.ready) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!stop_ && !s.ready() && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        size_t sent = 0;
        while (sent < s.bytes.size() && !stop_) {
            size_t n = std::min(s.piece, s.bytes.size() - sent);
            int r = UDT::send(c, reinterpret_cast<const char *>(s.bytes.data() + sent), static_cast<int>(n), 0);
            if (r == UDT::ERROR) {
                break;
            }
            sent += static_cast<size_t>(r);
            if (s.pauseMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(s.pauseMs));
            }
        }
        // The listener goes first: a client that reconnects the moment its connection closes
        // would otherwise be let in by the library in between, on a port that then dies. A
        // session played until taken keeps the port until then, so that a client that lost it
        // can connect again and have it.
        if (s.closeListenerAfter) {
            if (s.taken) {
                closeOnceTaken_ = s.taken;
            } else {
                closeListener();
            }
        }
        if (s.closeAfter) {
            UDT::close(c);
        } else {
            open_.push_back(c);
        }
    }
}

}  // namespace sensing_test
