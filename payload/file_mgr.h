// The callback shapes of the media file manager, which lists and downloads a camera's files.
// The transfer itself joins the payload library later; until then the camera manager answers
// its media operations as not supported.
#ifndef ULKA_PAYLOAD_FILE_MGR_H
#define ULKA_PAYLOAD_FILE_MGR_H

#include "link/ulka_types.h"

namespace KRO {
namespace ULKA {

struct FilePackage;

class FileMgr {
public:
    typedef void (*FileListReqCBType)(E_UlkaStat result, FilePackage package, void *userData);
    typedef void (*FileDataReqCBType)(E_UlkaStat result, void *userData);
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_PAYLOAD_FILE_MGR_H
