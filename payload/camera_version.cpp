// The camera module's life: its version task, the model and firmware texts, the lens data.
#include <cstdio>
#include <cstring>

#include "link/log.h"
#include "link/request.h"
#include "payload/camera_module.h"
#include "vehicle/command_set.h"

namespace KRO {
namespace ULKA {

namespace {

constexpr uint32_t kVersionTaskStackSize = 1024;
constexpr uint32_t kPollIntervalMs = 2000;
// The time per try and the retries bound how long one poll holds the task, and with it how long
// the destructor may wait.
constexpr uint32_t kPollTryMs = 300;
constexpr uint16_t kPollRetries = 2;
constexpr uint32_t kStopSettleMs = 100;
// The parser reads up to reply[25], so a shorter reply is refused before any byte is used.
constexpr size_t kVersionReplyMin = 26;
constexpr size_t kModelTextStart = 2;
constexpr uint16_t kR11MinFocusLength = 237;

// Stands for both "not asked yet" and "the last poll failed"; a reader of the texts cannot tell
// the two apart.
const char *const kUnknown = "UNKNOWN";

// The code is looked for anywhere in the camera's model text, and the name replaces the whole
// text. isR11 compares against the name, so the two spellings must stay equal.
struct ModelName {
    const char *code;
    const char *name;
};
// First match wins.
constexpr ModelName kModelNames[] = {
    {"vk355", "R11"},
    {"LB07", "Y40"},
    {"TQ_V2", "TQ8"},
};

}  // namespace

// The texts are set before the task exists, so a getter called early finds UNKNOWN. A task that
// cannot start does not fail the construction: the module works on and its versions stay UNKNOWN.
CameraModule::CameraModule(Linker *linker, PayloadIndexType index, std::string name, bool enable)
    : PayloadBase(linker, index, std::move(name), enable),
      lensInfo{},
      lensUpdatedMutex(nullptr),
      cameraVersion(kUnknown),
      firmwareVersion(kUnknown),
      camModuleHandle(nullptr) {
    // The lens lock first: the task may poll before this constructor returns.
    if (UlkaOsal_MutexCreate(&lensUpdatedMutex) != ULKA_STAT_OK) lensUpdatedMutex = nullptr;
    if (UlkaOsal_TaskCreate(&camModuleHandle, camHWInfoTask, kVersionTaskStackSize, this) != ULKA_STAT_OK) {
        camModuleHandle = nullptr;
        ULKA_ERROR("Camera version task of position %d could not start.", static_cast<int>(index));
    }
}

CameraModule::~CameraModule() {
    // First, so no continuation starts on a module being taken apart; one running on another
    // thread is waited for, one this destruction runs inside is not.
    continuations().orphan(this);
    if (camModuleHandle != nullptr) {
        // The task sees the flag between polls; the destruction wakes its sleep and waits for a
        // poll in progress to end (bounded by the poll's own tries) before joining it.
        stopVersionTask = true;
        if (UlkaOsal_TaskDestroy(camModuleHandle) != ULKA_STAT_OK) {
            ULKA_ERROR("Camera version task of position %d did not stop.", static_cast<int>(getIndex()));
        }
        camModuleHandle = nullptr;
        UlkaOsal_TaskSleepMs(kStopSettleMs);
    }
    if (lensUpdatedMutex != nullptr) {
        UlkaOsal_MutexDestroy(lensUpdatedMutex);
        lensUpdatedMutex = nullptr;
    }
}

// Polls at once and then about every two seconds, plus the time the poll takes. The flag is tested
// again after the poll so that a stop requested meanwhile does not begin another sleep.
void *CameraModule::camHWInfoTask(void *arg) {
    auto *module = static_cast<CameraModule *>(arg);
    if (module == nullptr) return nullptr;
    while (!module->stopVersionTask) {
        module->requestCameraVersion();
        if (module->stopVersionTask) break;
        UlkaOsal_TaskSleepMs(kPollIntervalMs);
    }
    return nullptr;
}

// Takes the strings by value and moves them in, which keeps the lock short. The getters lock
// separately, so a model and a firmware text fetched one after the other may come from different
// polls.
void CameraModule::setVersionTexts(std::string camera, std::string firmware) {
    std::lock_guard<std::mutex> guard(versionTextLock);
    cameraVersion = std::move(camera);
    firmwareVersion = std::move(firmware);
}

// Talks to the camera without holding versionTextLock, so the getters do not wait for the link. A
// failed poll overwrites both texts with UNKNOWN, even if an earlier one had found them.
void CameraModule::requestCameraVersion() {
    Linker *link = getLinker();
    if (link == nullptr) {
        setVersionTexts(kUnknown, kUnknown);
        return;
    }
    // The receiver byte has the position in its top two bits and 1 below: position 1 gives 0x41,
    // position 2 gives 0x81. Only positions 0 to 3 fit.
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_USB_ACM, link->getLocalSenderId(),
                                      static_cast<uint8_t>((static_cast<uint32_t>(getIndex()) << 6) | 1),
                                      V1ProtocolCMD::Common::getVersion[0], V1ProtocolCMD::Common::getVersion[1], 0,
                                      ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    T_CmdInfo ackInfo{};
    uint8_t reply[1024] = {};
    const uint8_t noData[1] = {0};  // the link core wants a buffer even for no data
    E_UlkaStat ret = link->sendSync(&info, noData, &ackInfo, reply, kPollTryMs, kPollRetries);
    // Limits the announced length to the buffer, since the parser trusts the length it is given.
    const size_t len = std::min<size_t>(ackInfo.dataLen, sizeof(reply));
    CameraVersionTexts texts;
    if (ret != ULKA_STAT_OK || !parseCameraVersionReply(reply, len, texts)) {
        setVersionTexts(kUnknown, kUnknown);
        return;
    }
    setVersionTexts(std::move(texts.model), std::move(texts.firmware));
}

// Fills texts only on success; on false the caller's texts are as they were.
bool parseCameraVersionReply(const uint8_t *reply, size_t len, CameraVersionTexts &texts) {
    if (reply == nullptr || len < kVersionReplyMin) return false;
    const char *text = reinterpret_cast<const char *>(reply + kModelTextStart);
    // The text ends at the first zero byte or at the end of the reply, so a missing terminator
    // cannot lead the read past it.
    const size_t textLen = strnlen(text, len - kModelTextStart);
    std::string model(text, textLen);
    // A model that matches no code keeps the text the camera sent.
    for (const ModelName &row : kModelNames) {
        if (model.find(row.code) != std::string::npos) {
            model = row.name;
            break;
        }
    }
    char firmware[20];
    std::snprintf(firmware, sizeof firmware, "%d.%d.%d.%d", reply[25], reply[24], reply[23], reply[22]);
    texts.model = std::move(model);
    texts.firmware = firmware;
    return true;
}

std::string CameraModule::getCameraVersion() {
    std::lock_guard<std::mutex> guard(versionTextLock);
    return cameraVersion;
}

std::string CameraModule::getFirmwareVersion() {
    std::lock_guard<std::mutex> guard(versionTextLock);
    return firmwareVersion;
}

// False until a poll has succeeded, and false again after one that failed.
bool CameraModule::isR11() { return getCameraVersion() == "R11"; }

void CameraModule::updateLensInfo(kro_camera_len_para_push data) {
    // Asked before the lens lock is taken, so the text lock and the lens lock are not held
    // together.
    const bool r11 = isR11();
    if (lensUpdatedMutex != nullptr) UlkaOsal_MutexLock(lensUpdatedMutex);
    lensInfo.data = data;
    // On this model the pushed minimum is replaced by the fixed value; the choice rests on the
    // latest version poll.
    if (r11) lensInfo.data.min_focus_length = kR11MinFocusLength;
    uint32_t now = 0;
    UlkaOsal_GetTimeMs(&now);
    lensInfo.updateTimeStamp = now;
    if (lensUpdatedMutex != nullptr) UlkaOsal_MutexUnlock(lensUpdatedMutex);
}

// Hands out a copy made under the lock, so the data and its time stamp belong to the same update.
LensInfoPacketType CameraModule::getLensInfo() {
    if (lensUpdatedMutex != nullptr) UlkaOsal_MutexLock(lensUpdatedMutex);
    LensInfoPacketType copy = lensInfo;
    if (lensUpdatedMutex != nullptr) UlkaOsal_MutexUnlock(lensUpdatedMutex);
    return copy;
}

}  // namespace ULKA
}  // namespace KRO
