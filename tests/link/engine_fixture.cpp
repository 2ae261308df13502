/*
 * Collects completions of asynchronous sends and builds the linker with its two peers around each
 * test. Callbacks append under a mutex, while the test waits on the condition variable or takes a
 * copy of the list.
 */
#include "link/engine.h"
#include "link/request.h"

namespace ulka_test {

void Recorder::Callback(const T_CmdInfo *info, const uint8_t *data, void *user, E_UlkaStat stat) {
    Recorder *r = static_cast<Recorder *>(user);
    // Stamped before the lock is taken, so waiting for the mutex does not shift the time.
    Completion c{stat, *info, {}, NowMs(), std::this_thread::get_id()};
    if (data != nullptr && stat == ULKA_STAT_OK) c.data.assign(data, data + info->dataLen);
    // Notified under the lock: the recorder may be gone as soon as its waiter sees the call.
    std::lock_guard<std::mutex> lock(r->mu_);
    r->calls_.push_back(std::move(c));
    r->cv_.notify_all();
}

std::vector<Completion> Recorder::All() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

size_t Recorder::Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
}

bool Recorder::WaitCount(size_t n, int waitMs) {
    std::unique_lock<std::mutex> lock(mu_);
    // Extra completions also satisfy this; a test for exactly n must check Count() too. False
    // means the time ran out.
    return cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return calls_.size() >= n; });
}

T_CmdInfo Request(uint32_t addr, uint8_t cmdSet, uint8_t cmdId, uint32_t dataLen, uint8_t receiver) {
    // Any address, also one the route table does not know.
    return UlkaRequest_Make(static_cast<E_UlkaRoute>(addr), ULKA_COMMAND_PC_DEVICE_ID, receiver, cmdSet, cmdId, dataLen,
                            ULKA_COMMAND_NEED_ACK_FINISH_ACK);
}

void EngineTest::SetUp() {
    RegisterHostTables();
    linker.reset(new KRO::ULKA::Linker(ULKA_COMMAND_PC_DEVICE_ID));
    ASSERT_TRUE(linker->init());
    ASSERT_TRUE(linker->addUartChannel(fcPty.slavePath.c_str(), 115200, FC_UART_CHANNEL_ID));
    ASSERT_TRUE(linker->addUartChannel(acmPty.slavePath.c_str(), 921600, USB_ACM_CHANNEL_ID));
    fc.reset(new Peer(Wire::Sdk, fcPty));
    acm.reset(new Peer(Wire::V1, acmPty));
    ClearLog();
}

void EngineTest::TearDown() {
    // The linker goes before the peers; member destruction alone would run the other way round.
    linker.reset();
    fc.reset();
    acm.reset();
}

}  // namespace ulka_test
