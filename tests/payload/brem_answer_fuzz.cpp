// libFuzzer target of the payload device's widget answers on their way from the link core to the
// caller: a real slot and ticket per input, the answer's bytes as the link core hands them over
// (in a heap block of exactly their size), and the module alive, gone before the answer, or
// deleted by the callback itself. Every answer to a live module calls its callback once; one
// after the module went calls nothing.
//
// data[0]: bits 0-1 the link status (answered, timed out, another error, answered without a
// descriptor), bits 2-3 what happens to the module (kept, deleted before the answer, deleted
// inside the callback, a new setting from inside the callback); data[1..2] the length the
// descriptor claims (at most the bytes given); the rest is the answer's data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "link/log.h"
#include "payload/brem_module.h"
#include "platform/linux/internal/osal_linux.h"
#include "support/cmd_info.h"

namespace KRO {
namespace ULKA {

struct BREMAnswerProbe {
    // A setting's slot and ticket, as a send takes them; null when every slot waits.
    static void *takeTicket(BREMModule &module, BREMModule::UserCallBackType cb, UserData userData) {
        size_t slot = 0;
        if (!module.claimSlot(cb, userData, slot)) return nullptr;
        return module.ticketFor(slot, nullptr);
    }
    static void answer(const T_CmdInfo *info, const uint8_t *data, void *ticket, E_UlkaStat status) {
        BREMModule::widgetAnswer(info, data, ticket, status);
    }
};

}  // namespace ULKA
}  // namespace KRO

namespace {

using namespace KRO::ULKA;

enum Fate { kKept = 0, kGoneBefore = 1, kDeletedInside = 2, kRequestInside = 3 };

struct Run {
    BREMModule *module = nullptr;
    Fate fate = kKept;
    int calls = 0;
    void *innerTicket = nullptr;
};

void onCode(ErrorCode::ErrorCodeType, UserData u) {
    auto *run = static_cast<Run *>(u);
    ++run->calls;
    if (run->fate == kDeletedInside) {
        delete run->module;
        run->module = nullptr;
    } else if (run->fate == kRequestInside && run->innerTicket == nullptr) {
        run->innerTicket = BREMAnswerProbe::takeTicket(*run->module, onCode, run);
    }
}

void setUp() {
    static const bool done = [] {
        static const T_UlkaOsalHandler osal = {
            UlkaLinux_TaskCreate,      UlkaLinux_TaskDestroy,        UlkaLinux_TaskSleepMs,
            UlkaLinux_MutexCreate,     UlkaLinux_MutexDestroy,       UlkaLinux_MutexLock,
            UlkaLinux_MutexUnlock,     UlkaLinux_SemaphoreCreate,    UlkaLinux_SemaphoreDestroy,
            UlkaLinux_SemaphoreWait,   UlkaLinux_SemaphoreTimedWait, UlkaLinux_SemaphorePost,
            UlkaLinux_GetTimeMs,       UlkaLinux_Malloc,             UlkaLinux_Free,
        };
        UlkaPlatform_RegOsalHandler(&osal);
        Log &log = Singleton<Log>::instance();
        log.disableStatusLogging();
        log.disableErrorLogging();
        log.disableDebugLogging();
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    setUp();
    const E_UlkaStat statuses[] = {ULKA_STAT_OK, ULKA_STAT_ERR_TIMEOUT, ULKA_STAT_SYS_ERR, ULKA_STAT_OK};
    const E_UlkaStat status = statuses[data[0] & 0x3];
    const bool noDescriptor = (data[0] & 0x3) == 3;
    Run run;
    run.fate = static_cast<Fate>((data[0] >> 2) & 0x3);
    const size_t n = size - 3;
    const uint32_t claimed = static_cast<uint32_t>(data[1] | (data[2] << 8));
    std::unique_ptr<uint8_t[]> answer(n > 0 ? new uint8_t[n] : nullptr);
    if (n > 0) std::memcpy(answer.get(), data + 3, n);

    run.module = new BREMModule(nullptr, PAYLOAD_INDEX_0, "fuzz", true);
    void *ticket = BREMAnswerProbe::takeTicket(*run.module, onCode, &run);
    if (ticket == nullptr) std::abort();
    if (run.fate == kGoneBefore) {
        delete run.module;
        run.module = nullptr;
    }
    // The link core never claims more than it hands over.
    T_CmdInfo info = ulka_test::DeliveredInfo(0x01, 0x30, claimed < n ? claimed : static_cast<uint32_t>(n));
    BREMAnswerProbe::answer(noDescriptor ? nullptr : &info, answer.get(), ticket, status);

    const int expected = run.fate == kGoneBefore ? 0 : 1;
    if (run.calls != expected) std::abort();
    if (run.innerTicket != nullptr) {
        // The setting made inside the callback has its own slot and is answered on its own.
        BREMAnswerProbe::answer(&info, answer.get(), run.innerTicket, ULKA_STAT_ERR_TIMEOUT);
        if (run.calls != 2) std::abort();
    }
    delete run.module;
    return 0;
}
