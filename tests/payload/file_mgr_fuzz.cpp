// libFuzzer target: bulk payloads of the media transfer (V1 frames back to back, one transfer
// message each) walked and handed to an open list task and an open file task, whose data goes
// into the mapped file. Nothing may be read or written past the payload, the messages it
// carries or the file's mapping.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/log.h"
#include "link/platform_tables.h"
#include "payload/internal/file_mgr_impl.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"

using namespace KRO::ULKA;

namespace {

void fileDone(E_UlkaStat, void *) {}

char g_dir[] = "/tmp/ulka_file_mgr_fuzz.XXXXXX";

void removeDir() {
    std::remove((std::string(g_dir) + "/media.bin").c_str());
    rmdir(g_dir);
}

// The file a task writes, in a directory of the run's own; one file a run, rewritten by each task.
std::string downloadPath() {
    if (mkdtemp(g_dir) == nullptr) __builtin_trap();
    std::atexit(removeDir);
    return std::string(g_dir) + "/media.bin";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static const bool registered = [] {
        Log &log = Singleton<Log>::instance();
        log.disableStatusLogging();
        log.disableErrorLogging();
        log.disableDebugLogging();
        return UlkaPlatform_RegOsalHandler(UlkaLinux_Tables().osal) == ULKA_STAT_OK;
    }();
    if (!registered) __builtin_trap();
    static const std::string path = downloadPath();
    static FileMgrImpl *mgr = [] {
        auto *m = new FileMgrImpl(nullptr);  // kept for the process, as its monitor task is
        // A claimed size beyond this is refused; the run's disk use stays small.
        m->setMaxFileSize(1u << 20);
        return m;
    }();
    // A file task stays open until the data ends it (last message, abort, a refused size);
    // then the next input opens another.
    if (mgr->fileListHandler->downloadState == DOWNLOAD_IDLE &&
        mgr->fileDataHandler->downloadState == DOWNLOAD_IDLE) {
        mgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 1, path, fileDone, nullptr);
    }
    mgr->fileListHandler->download_buffer_->Clear();
    mgr->fileListHandler->download_buffer_->InitBufferQueue(5000, 0);
    mgr->fileListHandler->range_handler_->DeInit();
    mgr->fileListHandler->downloadState = RECVING_FILE_LIST;
    // An exactly sized heap copy, so a read past the payload is caught.
    std::vector<uint8_t> payload(bytes, bytes + size);
    T_CmdInfo info{};
    info.dataLen = static_cast<uint32_t>(size);
    FileMgrImpl::downloadFileAckCB(nullptr, &info, payload.empty() ? nullptr : payload.data(), mgr);
    mgr->fileListHandler->downloadState = DOWNLOAD_IDLE;
    return 0;
}
