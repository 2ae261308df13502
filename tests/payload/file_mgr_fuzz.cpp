// libFuzzer target: bulk payloads of the media transfer (V1 frames back to back, one transfer
// message each) walked and handed to an open list task. Nothing may be read or written past the
// payload or the messages it carries.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/platform_tables.h"
#include "payload/file_mgr_impl.h"
#include "platform/linux/osal_linux.h"

using namespace KRO::ULKA;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static const bool registered = [] {
        static const T_UlkaOsalHandler osal{
            UlkaLinux_TaskCreate,      UlkaLinux_TaskDestroy,     UlkaLinux_TaskSleepMs,       UlkaLinux_MutexCreate,
            UlkaLinux_MutexDestroy,    UlkaLinux_MutexLock,       UlkaLinux_MutexUnlock,       UlkaLinux_SemaphoreCreate,
            UlkaLinux_SemaphoreDestroy, UlkaLinux_SemaphoreWait,  UlkaLinux_SemaphoreTimedWait, UlkaLinux_SemaphorePost,
            UlkaLinux_GetTimeMs,       UlkaLinux_Malloc,          UlkaLinux_Free};
        return UlkaPlatform_RegOsalHandler(&osal) == ULKA_STAT_OK;
    }();
    if (!registered) __builtin_trap();
    static FileMgrImpl mgr(nullptr);
    mgr.fileListHandler->download_buffer_->Clear();
    mgr.fileListHandler->download_buffer_->InitBufferQueue(5000, 0);
    mgr.fileListHandler->range_handler_->DeInit();
    mgr.fileListHandler->downloadState = RECVING_FILE_LIST;
    // An exactly sized heap copy, so a read past the payload is caught.
    std::vector<uint8_t> payload(bytes, bytes + size);
    T_CmdInfo info{};
    info.dataLen = static_cast<uint32_t>(size);
    FileMgrImpl::downloadFileAckCB(nullptr, &info, payload.empty() ? nullptr : payload.data(), &mgr);
    return 0;
}
