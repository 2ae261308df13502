/*
 * Forwards each call unchanged to a heap-allocated implementation, which keeps the state, the
 * locks and the threads.
 */
#include "payload/file_mgr.h"

#include <new>

#include "payload/internal/file_mgr_impl.h"

namespace KRO {
namespace ULKA {

FileMgr::FileMgr(Linker *linker) : impl(new FileMgrImpl(linker)) {}

// Goes through release and not delete, because this may run inside one of the manager's own
// callbacks; the implementation then outlives this object until its last thread has left.
FileMgr::~FileMgr() {
    impl->release();
    impl = nullptr;
}

ErrorCode::ErrorCodeType FileMgr::startReqFileList(E_ULKACommandDeiveType type, uint8_t index, FileListReqCBType cb,
                                                   void *userData) {
    return impl->startReqFileList(type, index, cb, userData);
}

ErrorCode::ErrorCodeType FileMgr::startReqFileData(E_ULKACommandDeiveType type, uint8_t index, int fileIndex,
                                                   std::string localPath, FileDataReqCBType cb, void *userData) {
    return impl->startReqFileData(type, index, fileIndex, localPath, cb, userData);
}

void FileMgr::setMaxFileSize(uint64_t bytes) { impl->setMaxFileSize(bytes); }

uint64_t FileMgr::getMaxFileSize() const { return impl->getMaxFileSize(); }

}  // namespace ULKA
}  // namespace KRO
