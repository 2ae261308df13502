// Media files of a camera: the list, and the download of one file at a time into a local file.
//
// The outcome of a start arrives later through its callback, exactly once: on the USB bulk
// receive task when the last message came, or on a monitor task after a silence (6 s for a list,
// 3 s for a file). A download is written under a temporary name beside the target and takes the
// target's name only when every byte arrived; a failed, aborted or timed-out download leaves no
// file behind, and an existing file at the target is never replaced. The temporary file takes the
// target's name only while it is still the file the download created: replaced by anything else,
// the download fails with ULKA_STAT_SYS_ERR and the target is left alone. The file's space is
// reserved before it is written, so a full disk fails the download the same way.
//
// Callbacks run with no lock of the manager held. A manager (or the CameraManager that owns it)
// may be deleted inside one of its own callbacks: the delete returns at once, no callback
// follows, and its threads end by themselves. Deleted elsewhere, the destructor waits for its
// monitors and for a callback that is running. A start made while the manager is being deleted
// is refused with InvalidState.
#ifndef ULKA_FILE_MGR_H
#define ULKA_FILE_MGR_H

#include <cstdint>
#include <string>

#include "link/linker.h"
#include "link/ulka_types.h"
#include "payload/media_file.h"
#include "vehicle/error_code.h"

namespace KRO {
namespace ULKA {

class FileMgrImpl;

class FileMgr {
public:
    typedef void (*FileListReqCBType)(E_UlkaStat result, FilePackage package, void *userData);
    typedef void (*FileDataReqCBType)(E_UlkaStat result, void *userData);

    explicit FileMgr(Linker *linker);
    ~FileMgr();
    FileMgr(const FileMgr &) = delete;
    FileMgr &operator=(const FileMgr &) = delete;

    ErrorCode::ErrorCodeType startReqFileList(E_ULKACommandDeiveType type, uint8_t index, FileListReqCBType cb,
                                              void *userData);
    ErrorCode::ErrorCodeType startReqFileData(E_ULKACommandDeiveType type, uint8_t index, int fileIndex,
                                              std::string localPath, FileDataReqCBType cb, void *userData);

    // The largest file a download accepts; a larger announced size fails the download.
    void setMaxFileSize(uint64_t bytes);
    uint64_t getMaxFileSize() const;

    FileMgrImpl *impl;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FILE_MGR_H
