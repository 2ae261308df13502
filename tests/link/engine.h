// A running link core over two pseudo-terminals, with the hand-written aircraft on the far end of
// each: SDK frames on the flight-controller line, V1 frames on the USB ACM port.
#ifndef ULKA_TESTS_LINK_ENGINE_H
#define ULKA_TESTS_LINK_ENGINE_H

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link/internal/command.h"
#include "link/linker.h"
#include "link/link_env.h"
#include "link/peer.h"

namespace ulka_test {

struct Completion {
    E_UlkaStat stat;
    T_CmdInfo info;
    std::vector<uint8_t> data;
    int64_t atMs;
    std::thread::id thread;
};

// Counts completions of asynchronous sends; every one must arrive exactly once.
class Recorder {
public:
    static void Callback(const T_CmdInfo *info, const uint8_t *data, void *user, E_UlkaStat stat);
    std::vector<Completion> All();
    size_t Count();
    bool WaitCount(size_t n, int waitMs);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Completion> calls_;
};

T_CmdInfo Request(uint32_t addr, uint8_t cmdSet, uint8_t cmdId, uint32_t dataLen, uint8_t receiver = 3);

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Pty fcPty, acmPty;
    std::unique_ptr<KRO::ULKA::Linker> linker;
    std::unique_ptr<Peer> fc, acm;
};

}  // namespace ulka_test

#endif  // ULKA_TESTS_LINK_ENGINE_H
