#include "sensing/camera_stream_link.h"


#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "link/log.h"

#include "sensing/sensing_env.h"
#include "sensing/udt_server.h"

using namespace KRO::ULKA;
using namespace sensing_test;

namespace {

struct Sink {
    std::mutex lock;
    std::vector<uint8_t> bytes;
    int calls = 0;
    size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return bytes.size();
    }
};

void collect(void *param, uint8_t *buf, int len) {
    Sink *s = static_cast<Sink *>(param);
    std::lock_guard<std::mutex> g(s->lock);
    s->bytes.insert(s->bytes.end(), buf, buf + len);
    ++s->calls;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
    }
    return v;
}

}  // namespace

TEST(CameraStreamLink, PeerDefaultsAreTheProducts) {
    KROCameraStreamLink fpv(FPV_CAMERA);
    KROCameraStreamLink main(MAIN_CAMERA);
    // The product's camera network; no test connects there.
    EXPECT_EQ(fpv.getPeerAddress(), KROCameraStreamLink::DEFAULT_IP);
    EXPECT_EQ(fpv.getPeerPort(), "40003");
    EXPECT_EQ(main.getPeerAddress(), KROCameraStreamLink::DEFAULT_IP);
    EXPECT_EQ(main.getPeerPort(), "40001");
    EXPECT_FALSE(fpv.isThreadRunning());
}

TEST(CameraStreamLink, DefaultPeerSettingReachesLaterLinks) {
    KROCameraStreamLink::setDefaultPeer(MAIN_CAMERA, "127.0.0.1", "5555");
    KROCameraStreamLink main(MAIN_CAMERA);
    KROCameraStreamLink fpv(FPV_CAMERA);
    EXPECT_EQ(main.getPeerAddress(), "127.0.0.1");
    EXPECT_EQ(main.getPeerPort(), "5555");
    EXPECT_EQ(fpv.getPeerPort(), "40003");
}

TEST(CameraStreamLink, TheReadThreadHandsOnEveryByteTheServerSends) {
    Sink sink;  // these outlive the server, whose thread asks them
    std::atomic<bool> connected{false};
    UdtServer server;
    const std::vector<uint8_t> clip = readDataFile("clip_64x48.h264");
    // What the server sends before the client's connect has returned is lost and sent again by
    // the library; on a busy machine that can outlast the link's twelve receive time-outs, and the
    // link reconnects, before its first byte or in the middle of the stream. The server starts
    // once the connect has returned, and on a reconnection plays the clip again until bytes came.
    UdtSession session{clip, 50000, 0, false};
    session.taken = [&] { return sink.size() > 0; };
    session.ready = [&] { return connected.load(); };
    server.add(session);
    KROCameraStreamLink link(FPV_CAMERA);
    link.setPeer("127.0.0.1", server.port());
    link.registerCallback(collect, &sink);

    StdoutCapture cap;
    ASSERT_TRUE(link.init());
    connected = true;
    ASSERT_TRUE(link.start());
    EXPECT_TRUE(link.isThreadRunning());
    EXPECT_TRUE(waitFor([&] { return sink.size() >= clip.size(); }, 20));
    link.cleanup();
    auto lines = parseLog(cap.stop());

    EXPECT_EQ(sink.bytes, clip);
    EXPECT_GE(sink.calls, 2);  // at most 128,000 bytes a receive
    EXPECT_FALSE(link.isThreadRunning());
    // One connection on an idle machine; each further one is a reconnection the link reported.
    // (The server's count may lag a connection made just before the clean-up.)
    const int connects = countLines(lines, "STATUS", "Connect to FPV_CAMERA successful\n");
    EXPECT_GE(connects, 1);
    EXPECT_GE(server.accepts(), 1);
    EXPECT_EQ(countLines(lines, "STATUS", "Unable to read from FPV_CAMERA lost, retry connecting ...\n"), connects - 1);
    EXPECT_EQ(countLines(lines, "STATUS", "**** FPV_CAMERA data reading thread start! ****\n"), 1);
    EXPECT_EQ(countLines(lines, "STATUS", "**** FPV_CAMERA reading thread stopped\n"), 1);
}

TEST(CameraStreamLink, ASecondStartIsRefusedAndAnInitWhileReadingKeepsTheSocket) {
    Sink sink;  // these outlive the server, whose thread asks them
    std::atomic<bool> connected{false};
    UdtServer server;
    const std::vector<uint8_t> bytes = pattern(300000, 3);
    // Sent once connected, and played again until the link has bytes (see
    // TheReadThreadHandsOnEveryByteTheServerSends).
    UdtSession session{bytes, 20000, 50, false};
    session.taken = [&] { return sink.size() > 0; };
    session.ready = [&] { return connected.load(); };
    server.add(session);
    KROCameraStreamLink link(MAIN_CAMERA);
    link.setPeer("127.0.0.1", server.port());
    link.registerCallback(collect, &sink);
    StdoutCapture cap;
    ASSERT_TRUE(link.init());
    connected = true;
    ASSERT_TRUE(link.start());
    EXPECT_TRUE(waitFor([&] { return sink.size() > 0; }, 20));
    EXPECT_FALSE(link.start());
    EXPECT_TRUE(link.init());
    EXPECT_TRUE(waitFor([&] { return sink.size() >= bytes.size(); }, 20));
    link.cleanup();
    auto lines = parseLog(cap.stop());
    EXPECT_EQ(countLines(lines, "STATUS", "Already reading data from MAIN_CAMERA\n"), 1);
    // The init while reading connects nothing: one connection on an idle machine, and each
    // further one is a reconnection of the read thread, which it reported.
    const int connects = countLines(lines, "STATUS", "Connect to MAIN_CAMERA successful\n");
    EXPECT_GE(connects, 1);
    EXPECT_GE(server.accepts(), 1);
    EXPECT_EQ(countLines(lines, "STATUS", "Unable to read from MAIN_CAMERA lost, retry connecting ...\n"), connects - 1);
    EXPECT_EQ(sink.bytes, bytes);
}

namespace {

int threadsOfThisProcess() {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

struct SelfDeleting {
    KROCameraStreamLink *link = nullptr;
    std::atomic<bool> deleted{false};
};

void deleteOwnLink(void *param, uint8_t *, int) {
    auto *s = static_cast<SelfDeleting *>(param);
    delete s->link;
    s->deleted = true;
}

}  // namespace

// The stream library's own threads (its collector, each socket's queue workers) end once the
// last link and server are gone. Left running, they use the library's state while the exit of
// the process destroys it.
TEST(CameraStreamLink, TheLibrarysThreadsEndWithTheLastLinkAndServer) {
    struct Case {
        const char *name;
        bool deletedInItsCallback;
    };
    const Case cases[] = {{"destroyed by its owner", false}, {"deleted inside its own callback", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A sanitizer's runtime starts a thread of its own with the process's first one.
        std::thread([] {}).join();
        const int before = threadsOfThisProcess();
        ASSERT_GT(before, 0);
        {
            Sink sink;
            SelfDeleting self;
            UdtServer server;
            UdtSession session{pattern(100000, 4), 20000, 0, false};
            session.taken = [&] { return sink.size() > 0 || self.deleted; };
            server.add(session);
            auto *link = new KROCameraStreamLink(FPV_CAMERA);
            link->setPeer("127.0.0.1", server.port());
            if (c.deletedInItsCallback) {
                self.link = link;
                link->registerCallback(deleteOwnLink, &self);
            } else {
                link->registerCallback(collect, &sink);
            }
            ASSERT_TRUE(link->init());
            ASSERT_TRUE(link->start());
            if (c.deletedInItsCallback) {
                EXPECT_TRUE(waitFor([&] { return self.deleted.load(); }, 20));
            } else {
                EXPECT_TRUE(waitFor([&] { return sink.size() > 0; }, 20));
                delete link;
            }
            EXPECT_GT(threadsOfThisProcess(), before);  // the server's, at least
        }
        // The detached read thread of a link deleted in its callback ends on its own.
        EXPECT_TRUE(waitFor([&] { return threadsOfThisProcess() == before; }, 20)) << threadsOfThisProcess();
    }
}

TEST(CameraStreamLink, WhenThePeerClosesTheLinkReconnectsAndReadsOn) {
    Sink sink;  // these outlive the server, whose thread asks them
    std::atomic<bool> connected{false};
    UdtServer server;
    const std::vector<uint8_t> a = pattern(150000, 1);
    const std::vector<uint8_t> b = pattern(90000, 2);
    // Like every stream here, the first is sent once connected and played again until the link
    // has bytes of it (see TheReadThreadHandsOnEveryByteTheServerSends).
    UdtSession first{a, 30000, 0, true};
    first.taken = [&] { return sink.size() > 0; };
    first.ready = [&] { return connected.load(); };
    server.add(first);
    // The read errors of the closed connection are not cleared by the reconnection, so the new
    // connection must deliver within one receive time-out; on a busy machine it may not, and the
    // link reconnects again. The second stream is replayed until it has been read.
    UdtSession second{b, 30000, 0, false};
    second.taken = [&] { return sink.size() > a.size(); };
    server.add(second);
    KROCameraStreamLink link(FPV_CAMERA);
    link.setPeer("127.0.0.1", server.port());
    link.registerCallback(collect, &sink);
    StdoutCapture cap;
    ASSERT_TRUE(link.init());
    connected = true;
    ASSERT_TRUE(link.start());
    EXPECT_TRUE(waitFor([&] { return sink.size() >= a.size() + b.size(); }, 30));
    link.cleanup();
    auto lines = parseLog(cap.stop());
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(sink.bytes, both);
    const int accepts = server.accepts();
    EXPECT_GE(accepts, 2);
    EXPECT_EQ(countLines(lines, "STATUS", "Unable to read from FPV_CAMERA lost, retry connecting ...\n"), accepts - 1);
    EXPECT_EQ(countLines(lines, "STATUS", "Connect to FPV_CAMERA successful\n"), accepts);
}

// A silent peer: the first reconnection comes after twelve receive time-outs, the next at the
// first further time-out, since a reconnection does not clear the error count.
TEST(CameraStreamLink, ASilentPeerIsReconnectedAfterTwelveTimeOutsThenAtEachFurtherOne) {
    UdtServer server;
    KROCameraStreamLink link(FPV_CAMERA);
    link.setPeer("127.0.0.1", server.port());
    StdoutCapture cap;
    ASSERT_TRUE(link.init());
    ASSERT_TRUE(link.start());
    EXPECT_TRUE(waitFor([&] { return server.accepts() >= 3; }, 20));
    link.cleanup();
    cap.stop();
    auto t = server.acceptTimes();
    ASSERT_GE(t.size(), 3u);
    double first = std::chrono::duration<double>(t[1] - t[0]).count();
    double second = std::chrono::duration<double>(t[2] - t[1]).count();
    // Twelve receives of 100 ms with 20 ms pauses.
    EXPECT_GE(first, 1.3);
    EXPECT_LT(second, first / 2);
}

TEST(CameraStreamLink, ADeadPeerIsGivenUpAfterTheConfiguredAttempts) {
    Sink sink;  // these outlive the server, whose thread asks them
    std::atomic<bool> connected{false};
    UdtServer server;
    UdtSession s;
    s.bytes = pattern(1000, 9);
    s.closeAfter = true;
    s.closeListenerAfter = true;
    // Sent once connected; the peer dies once the link has its bytes, and a link that gave up
    // the first connection before they arrived (see TheReadThreadHandsOnEveryByteTheServerSends)
    // gets them again.
    s.taken = [&] { return sink.size() > 0; };
    s.ready = [&] { return connected.load(); };
    server.add(s);
    KROCameraStreamLink link(FPV_CAMERA);
    link.setPeer("127.0.0.1", server.port());
    link.setReconnect(2, 100);
    link.registerCallback(collect, &sink);
    StdoutCapture cap;
    ASSERT_TRUE(link.init());
    connected = true;
    ASSERT_TRUE(link.start());
    EXPECT_TRUE(waitFor([&] { return !link.isThreadRunning(); }, 40));
    link.stop();
    const std::string out = cap.stop();
    auto lines = parseLog(out);
    EXPECT_EQ(sink.size(), 1000u) << out;
    // A busy machine may starve the reads long enough for an earlier round of reconnection
    // (the server still listening then); the round that gives up is the last one.
    size_t lastRound = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].tag == "STATUS" && lines[i].message.rfind("Unable to read from FPV_CAMERA lost, retry connecting", 0) == 0)
            lastRound = i;
    }
    ASSERT_LT(lastRound, lines.size());
    std::vector<LogLine> last(lines.begin() + static_cast<long>(lastRound), lines.end());
    EXPECT_EQ(countLinesStarting(last, "ERRORLOG", "Connect to FPV_CAMERA failed, Error: "), 2);
    EXPECT_EQ(countLinesStarting(last, "STATUS", "Connect to FPV_CAMERA successful"), 0);
    EXPECT_EQ(countLines(lines, "ERRORLOG", "Unable to reconnect to FPV_CAMERA ..., quit reading thread\n"), 1);
    EXPECT_EQ(countLines(last, "ERRORLOG", "Unable to reconnect to FPV_CAMERA ..., quit reading thread\n"), 1);
    EXPECT_EQ(countLines(lines, "STATUS", "**** FPV_CAMERA reading thread stopped\n"), 0);
}

TEST(CameraStreamLink, ConnectingToAPortWithNoServerFails) {
    // A port that was free a moment ago: bound by a plain UDP socket, then released.
    int deadPort;
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        deadPort = ntohs(addr.sin_port);
        close(fd);
    }
    KROCameraStreamLink link(MAIN_CAMERA);
    link.setPeer("127.0.0.1", std::to_string(deadPort));
    StdoutCapture cap;
    EXPECT_FALSE(link.init());
    // Neither a stop without a start nor a clean-up of an unconnected link does harm.
    link.stop();
    link.cleanup();
    std::string out = cap.stop();
    auto lines = parseLog(out);
    EXPECT_EQ(countLinesStarting(lines, "ERRORLOG", "Connect to MAIN_CAMERA failed, Error: "), 1) << out;
    EXPECT_FALSE(link.isThreadRunning());
}

TEST(CameraStreamLink, AnAddressThatDoesNotResolveFailsAtOnce) {
    KROCameraStreamLink link(FPV_CAMERA);
    link.setPeer("not an address", "40003");
    Singleton<Log>::instance().enableDebugLogging();
    StdoutCapture cap;
    EXPECT_FALSE(link.init());
    auto lines = parseLog(cap.stop());
    Singleton<Log>::instance().disableDebugLogging();
    EXPECT_EQ(countLines(lines, "DEBUG", "Incorrect server address."), 1);
}
