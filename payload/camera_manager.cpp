/*
 * Routes camera calls by payload position to the CameraModule objects made in the constructor, and
 * fails a call whose position has none. Blocking calls return that failure; callback calls hand it
 * to the callback at once. Lens pushes take another path: the registered item calls relayLensPush,
 * which goes through the process-wide s_lensBinding to getCameraLensPushing, and that stores the
 * record in the sending camera's module. getOpticalZoomFactorSync uses the record while it is
 * fresh and otherwise asks the camera. The destructor must unbind before it deletes the modules
 * the pushes reach.
 */
#include "payload/camera_manager.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "link/log.h"
#include "link/request.h"
#include "vehicle/push_binding.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

using EC = ErrorCode;

// Command set and command id of the lens push. The same two bytes select the receive item and
// close the body of the start request, so both uses change together.
constexpr uint8_t kLensPush[2] = {0x02, 0x87};
constexpr uint8_t kLensStart[2] = {0x05, 0x0B};
// Together with the retry count this sets how long the start request can hold up the constructor
// when no answer comes: in the order of a second, from 4 times 250 ms.
constexpr uint32_t kLensStartTryMs = 250;
constexpr uint16_t kLensStartRetries = 4;
// Greatest age, in milliseconds, at which a stored lens push still yields the zoom factor. An age
// of exactly 500 still counts as fresh.
constexpr uint32_t kLensFreshMs = 500;

// Which manager the lens pushes reach: {getCameraLensPushing, its module list, the manager}.
// The one registered item never changes and leads here, so a manager that goes only unbinds,
// which also works from inside a callback on the link's receive task, where no table can be
// registered.
PushBinding<T_RecvCmdHandler> s_lensBinding;

// Receive entry for the lens push. The item's user data is the binding, not a manager, so the
// target is looked up anew for each push and a manager that went is not reached through a kept
// pointer.
E_UlkaStat relayLensPush(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData) {
    auto *binding = static_cast<PushBinding<T_RecvCmdHandler> *>(userData);
    // Stays OK when no manager is bound, so a push nobody wants is not reported to the link as an
    // error.
    E_UlkaStat ret = ULKA_STAT_OK;
    // The lambda writes ret by reference and ret is read straight after, so this relies on
    // deliver() running the lambda before it returns.
    binding->deliver([&](const PushBinding<T_RecvCmdHandler>::Entry &to) {
        if (to.callback != nullptr) ret = to.callback(cmdHandle, cmdInfo, cmdData, to.userData);
    });
    return ret;
}

// Static because the link is given its address. It carries the address of s_lensBinding as user
// data, which relayLensPush casts back, so the type in that cast and the object named here must
// match.
T_RecvCmdItem s_lensItem = {0, 0, kLensPush[0], kLensPush[1], MASK_HOST_XXXXXX_SET_ID, &s_lensBinding, relayLensPush};

// The handle lives only for this call, but it points at the static item, so the item's address
// stays valid after the return. The count of 1 must match the single item behind cmdList.
bool registerLensItem(Linker *linker) {
    T_RecvCmdHandle handle;
    handle.cmdList = &s_lensItem;
    handle.protoType = PROTOCOL_V1;
    handle.cmdCount = 1;
    return linker->registerCmdHandler(&handle);
}

}  // namespace

// Stores one lens push in the module of the camera that sent it. userData is the manager's module
// list, as bound in kx09LensCbInit. A null cmdInfo, a null list or an unlisted sender gives a
// system error; a known sender whose module is absent is still answered with OK, and the push is
// dropped.
E_UlkaStat getCameraLensPushing(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                void *userData) {
    (void)cmdHandle;
    if (cmdInfo == nullptr || userData == nullptr) {
        ULKA_ERROR("cmdInfo is a null value");
        return ULKA_STAT_SYS_ERR;
    }
    size_t position;
    // The sender ids lie 0x40 apart and stand for list positions 0, 1 and 2: a push from 0x41 goes
    // to position 1. Another sender is refused before the list is touched.
    switch (cmdInfo->sender) {
        case 0x01:
            position = 0;
            break;
        case 0x41:
            position = 1;
            break;
        case 0x81:
            position = 2;
            break;
        default:
            return ULKA_STAT_SYS_ERR;
    }
    // Copies the list of pointers, not the modules; updateLensInfo below therefore changes the
    // manager's own module.
    const std::vector<CameraModule *> modules = *static_cast<const std::vector<CameraModule *> *>(userData);
    // The bounds test is needed because the constructor leaves out a module it could not allocate,
    // so the list can be shorter than three.
    if (position < modules.size() && modules[position] != nullptr) {
        kro_camera_len_para_push record;
        // Cleared first so that fields a short push does not reach read as zero. A missing minimum
        // focal length then sends getOpticalZoomFactorSync to the camera instead of dividing by
        // leftover bytes.
        std::memset(&record, 0, sizeof record);
        // Copies no more than the record holds and no more than was received: a longer push loses
        // its tail, a shorter one leaves the rest zero.
        if (cmdData != nullptr) std::memcpy(&record, cmdData, std::min<size_t>(cmdInfo->dataLen, sizeof record));
        modules[position]->updateLensInfo(record);
    }
    return ULKA_STAT_OK;
}

// Builds the file manager and the modules first and starts the lens pushes last. A null vehicle or
// linker is accepted: the objects are still made, with a null linker, and no push is registered.
CameraManager::CameraManager(Vehicle *vehiclePtr)
    : linker(vehiclePtr != nullptr ? vehiclePtr->linker : nullptr), fileMgr(nullptr) {
    // A failed allocation leaves null here, which the two file requests test for before use.
    fileMgr = new (std::nothrow) FileMgr(linker);
    // The order matters: getCameraLensPushing finds a module by its place in the vector, while
    // getCameraModule compares indexes. Every module starts disabled under the default name until
    // initCameraModule is called.
    for (PayloadIndexType index : {PAYLOAD_INDEX_0, PAYLOAD_INDEX_1, PAYLOAD_INDEX_2}) {
        CameraModule *module = new (std::nothrow) CameraModule(linker, index, defaultCameraName, false);
        if (module != nullptr) cameraModuleVector.push_back(module);
    }
    // Comes after the loop because a push can arrive as soon as the binding is set, and it reads
    // the module list.
    if (linker != nullptr) kx09LensCbInit(linker);
}

CameraManager::~CameraManager() {
    // Must come first: the binding holds the address of cameraModuleVector, and a push delivered
    // during the deletes would reach freed modules.
    unbindLensPush();
    for (CameraModule *module : cameraModuleVector) delete module;
    delete fileMgr;
    fileMgr = nullptr;
    cameraModuleVector.clear();
}

// Registers and binds the lens push, then asks the aircraft to start sending it. Neither failure
// is returned: both results are only logged, and the zoom factor can still be read by a request
// when no push comes in.
void CameraManager::kx09LensCbInit(Linker *link) {
    // Binding waits for a successful registration, since without the item nothing would call into
    // the binding. Registering again for a later manager passes the same static item.
    const bool registered = registerLensItem(link);
    // A second manager takes the pushes over from the first.
    if (registered) s_lensBinding.bind(this, getCameraLensPushing, &cameraModuleVector);
    ULKA_STATUS("...... register result of geting camera pushing : %d\n", registered ? 1 : 0);

    // The last two bytes repeat the set and id of the registered push, so what is asked for and
    // what is listened to stay the same.
    uint8_t data[4] = {0x01, 0x00, kLensPush[0], kLensPush[1]};
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_USB_ACM, link->getLocalSenderId(), ULKA_COMMAND_DEVICE_TYPE_CENTER,
                                      kLensStart[0], kLensStart[1], sizeof data, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    T_CmdInfo ackInfo{};
    uint8_t ackData[1024] = {};
    // Blocks the constructing thread until an answer comes or the tries are used up. It is sent
    // even if the registration above failed. The answer's bytes are not read; only the send status
    // is logged.
    E_UlkaStat ret = link->sendSync(&info, data, &ackInfo, ackData, kLensStartTryMs, kLensStartRetries);
    ULKA_STATUS("Request start pushing lens info ack = %d\n", static_cast<int>(ret));
}

// Passes the manager's own address, the same owner key that bind() was given. The registered item
// is left in place for a later manager.
void CameraManager::unbindLensPush() { s_lensBinding.ownerGone(this); }

// Finds a module by its own index rather than by its place in the vector. The pointer stays owned
// by the manager and is valid until the manager is destroyed, since deinit calls do not delete
// modules. Null means an index without a module.
CameraModule *CameraManager::getCameraModule(PayloadIndexType index) {
    for (CameraModule *module : cameraModuleVector) {
        if (module->getIndex() == index) return module;
    }
    return nullptr;
}

// Returns the first exact match. Names are not kept unique: modules that were not initialised
// share the default name, so a search for that name finds the earliest of them.
CameraModule *CameraManager::getCameraModule(std::string name) {
    for (CameraModule *module : cameraModuleVector) {
        if (module->getName() == name) return module;
    }
    return nullptr;
}

// Lookup for the callback calls. On a missing module it reports the failure itself, in the
// caller's thread and before returning, so the caller just skips its forward and the callback is
// not called twice. A null callback makes the failure silent.
CameraModule *CameraManager::moduleOrReport(PayloadIndexType index, CameraModule::ActionCallBack cb, UserData udata) {
    CameraModule *module = getCameraModule(index);
    if (module == nullptr && cb != nullptr) cb(EC::SysCommonErr::AllocMemoryFailed, udata);
    return module;
}

// The same for calls that read a value: the callback also needs a value on failure, so each caller
// passes the placeholder to report. The callback takes code, value, user data in that order, which
// differs from the parameter order here.
template <typename T>
CameraModule *CameraManager::moduleOrReport(PayloadIndexType index, CameraModule::ReadCallBack<T> cb, UserData udata,
                                            T value) {
    CameraModule *module = getCameraModule(index);
    if (module == nullptr && cb != nullptr) cb(EC::SysCommonErr::AllocMemoryFailed, value, udata);
    return module;
}

// Renames and enables a module that the constructor already made; nothing is allocated here. A
// second call for the same position simply replaces the name.
ErrorCode::ErrorCodeType CameraManager::initCameraModule(PayloadIndexType index, const char *name) {
    CameraModule *module = getCameraModule(index);
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    // A null name has to be replaced, because building a std::string from a null pointer is
    // undefined.
    module->setName(name != nullptr ? name : "");
    module->setEnable(true);
    return EC::SysCommonErr::Success;
}

// Puts the module back to the state the constructor gave it, default name and disabled. The object
// stays alive, so pointers from getCameraModule remain usable.
ErrorCode::ErrorCodeType CameraManager::deinitCameraModule(PayloadIndexType index) {
    CameraModule *module = getCameraModule(index);
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    module->setName(defaultCameraName);
    module->setEnable(false);
    return EC::SysCommonErr::Success;
}

// Same reset for each module in the list; with none present it does nothing, so it has no failure
// to report.
void CameraManager::deinitAllCameraModule() {
    for (CameraModule *module : cameraModuleVector) {
        module->setName(defaultCameraName);
        module->setEnable(false);
    }
}

// name is written only on success; on failure the caller's string keeps its old content.
ErrorCode::ErrorCodeType CameraManager::getCameraModuleName(PayloadIndexType index, std::string &name) {
    CameraModule *module = getCameraModule(index);
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    name = module->getName();
    return EC::SysCommonErr::Success;
}

// Searches by name, so with duplicate names it gives the index of the first match. A null name is
// searched for as an empty one, matching how initCameraModule stores it. index is untouched when
// nothing matches.
ErrorCode::ErrorCodeType CameraManager::getCameraModuleIndex(const char *name, uint8_t &index) {
    CameraModule *module = getCameraModule(std::string(name != nullptr ? name : ""));
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    index = static_cast<uint8_t>(module->getIndex());
    return EC::SysCommonErr::Success;
}

// Reads the flag that init and deinit set. The calls below forward without looking at this flag
// themselves.
ErrorCode::ErrorCodeType CameraManager::getCameraModuleEnable(PayloadIndexType index, bool &enable) {
    CameraModule *module = getCameraModule(index);
    if (module == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    enable = module->getEnable();
    return EC::SysCommonErr::Success;
}

// A missing module is answered with the text UNKNOWN, since there is no error code in the result.
std::string CameraManager::getCameraVersion(PayloadIndexType index) {
    CameraModule *module = getCameraModule(index);
    return module != nullptr ? module->getCameraVersion() : "UNKNOWN";
}

std::string CameraManager::getFirmwareVersion(PayloadIndexType index) {
    CameraModule *module = getCameraModule(index);
    return module != nullptr ? module->getFirmwareVersion() : "UNKNOWN";
}

// Pattern of the callback calls: moduleOrReport either yields the module, which then takes over
// the callback, or has already called it with the failure. Callers must therefore expect their
// callback to run before this returns.
void CameraManager::startShootPhotoAsync(PayloadIndexType index, CameraModule::ShootPhotoMode mode, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->startShootPhotoAsync(mode, cb, udata);
}
// Pattern of the blocking calls: the timeout goes to the module unchanged, and a missing module
// returns at once without using any of it.
ErrorCode::ErrorCodeType CameraManager::startShootPhotoSync(PayloadIndexType index, CameraModule::ShootPhotoMode mode, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->startShootPhotoSync(mode, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::stopShootPhotoAsync(PayloadIndexType index, CameraModule::ActionCallBack cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->stopShootPhotoAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::stopShootPhotoSync(PayloadIndexType index, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->stopShootPhotoSync(timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::setShootPhotoModeAsync(PayloadIndexType index, CameraModule::ShootPhotoMode takePhotoMode, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setShootPhotoModeAsync(takePhotoMode, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::setShootPhotoModeSync(PayloadIndexType index, CameraModule::ShootPhotoMode takePhotoMode, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setShootPhotoModeSync(takePhotoMode, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

// On a missing module the callback gets the unknown mode, so the value cannot be taken for a real
// setting even if the code is ignored.
void CameraManager::getShootPhotoModeAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::ShootPhotoMode> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, CameraModule::ShootPhotoMode(CameraModule::SHOOT_PHOTO_MODE_UNKNOWN))) m->getShootPhotoModeAsync(cb, udata);
}
// The reference is handed through to the module. When there is no module it is not written, so the
// caller should test the code before using the value.
ErrorCode::ErrorCodeType CameraManager::getShootPhotoModeSync(PayloadIndexType index, CameraModule::ShootPhotoMode &takePhotoMode, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getShootPhotoModeSync(takePhotoMode, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::setPhotoBurstCountAsync(PayloadIndexType index, CameraModule::PhotoBurstCount count, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setPhotoBurstCountAsync(count, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::setPhotoBurstCountSync(PayloadIndexType index, CameraModule::PhotoBurstCount count, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setPhotoBurstCountSync(count, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

// BURST_COUNT_KNOWN is the value reported together with the failure code when there is no module;
// it is a placeholder, not a count that was read.
void CameraManager::getPhotoBurstCountAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::PhotoBurstCount> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, CameraModule::PhotoBurstCount(CameraModule::BURST_COUNT_KNOWN))) m->getPhotoBurstCountAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::getPhotoBurstCountSync(PayloadIndexType index, CameraModule::PhotoBurstCount &count, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getPhotoBurstCountSync(count, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::setPhotoAEBCountAsync(PayloadIndexType index, CameraModule::PhotoAEBCount count, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setPhotoAEBCountAsync(count, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::setPhotoAEBCountSync(PayloadIndexType index, CameraModule::PhotoAEBCount count, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setPhotoAEBCountSync(count, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

// AEB_COUNT_KNOWN plays the same part here: it goes out only with the failure code for a position
// without a module.
void CameraManager::getPhotoAEBCountAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::PhotoAEBCount> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, CameraModule::PhotoAEBCount(CameraModule::AEB_COUNT_KNOWN))) m->getPhotoAEBCountAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::getPhotoAEBCountSync(PayloadIndexType index, CameraModule::PhotoAEBCount &count, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getPhotoAEBCountSync(count, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::setPhotoTimeIntervalSettingsAsync(PayloadIndexType index, CameraModule::PhotoIntervalData intervalSetting, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setPhotoTimeIntervalSettingsAsync(intervalSetting, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::setPhotoTimeIntervalSettingsSync(PayloadIndexType index, CameraModule::PhotoIntervalData intervalSetting, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setPhotoTimeIntervalSettingsSync(intervalSetting, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

// The placeholder is a value-initialised struct, not an unknown marker as the enum reads have, so
// only the code tells a failure from a reading.
void CameraManager::getPhotoIntervalDatasAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::PhotoIntervalData> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, CameraModule::PhotoIntervalData(CameraModule::PhotoIntervalData{}))) m->getPhotoIntervalDatasAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::getPhotoIntervalDatasSync(PayloadIndexType index, CameraModule::PhotoIntervalData &intervalData, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getPhotoIntervalDatasSync(intervalData, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::startRecordVideoAsync(PayloadIndexType index, CameraModule::ActionCallBack cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->startRecordVideoAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::startRecordVideoSync(PayloadIndexType index, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->startRecordVideoSync(timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::stopRecordVideoAsync(PayloadIndexType index, CameraModule::ActionCallBack cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->stopRecordVideoAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::stopRecordVideoSync(PayloadIndexType index, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->stopRecordVideoSync(timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::setModeAsync(PayloadIndexType index, CameraModule::WorkMode mode, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setModeAsync(mode, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::setModeSync(PayloadIndexType index, CameraModule::WorkMode mode, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setModeSync(mode, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

// The failure value is the unknown work mode, so a callback that switches on the mode should have
// a branch for it.
void CameraManager::getModeAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::WorkMode> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, CameraModule::WorkMode(CameraModule::WORK_MODE_UNKNOWN))) m->getModeAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::getModeSync(PayloadIndexType index, CameraModule::WorkMode &mode, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getModeSync(mode, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::setFocusModeAsync(PayloadIndexType index, CameraModule::FocusMode mode, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setFocusModeAsync(mode, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::setFocusModeSync(PayloadIndexType index, CameraModule::FocusMode mode, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setFocusModeSync(mode, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::getFocusModeAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::FocusMode> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, CameraModule::FocusMode(CameraModule::FOCUS_MODE_UNKNOWN))) m->getFocusModeAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::getFocusModeSync(PayloadIndexType index, CameraModule::FocusMode &mode, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getFocusModeSync(mode, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::setFocusTargetAsync(PayloadIndexType index, CameraModule::TapFocusPosData tapFocusPos, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setFocusTargetAsync(tapFocusPos, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::setFocusTargetSync(PayloadIndexType index, CameraModule::TapFocusPosData tapFocusPos, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setFocusTargetSync(tapFocusPos, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

// A failed lookup reports the point 0.0, 0.0, which looks like any other coordinate pair; the
// callback has to check the code before it uses the target.
void CameraManager::getFocusTargetAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::TapFocusPosData> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, CameraModule::TapFocusPosData(CameraModule::TapFocusPosData{0.0f, 0.0f}))) m->getFocusTargetAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::getFocusTargetSync(PayloadIndexType index, CameraModule::TapFocusPosData &tapFocusPos, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getFocusTargetSync(tapFocusPos, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::stopContinuousOpticalZoomAsync(PayloadIndexType index, CameraModule::ActionCallBack cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->stopContinuousOpticalZoomAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::stopContinuousOpticalZoomSync(PayloadIndexType index, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->stopContinuousOpticalZoomSync(timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::setTapZoomEnabledAsync(PayloadIndexType index, bool param, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setTapZoomEnabledAsync(param, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::setTapZoomEnabledSync(PayloadIndexType index, bool param, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setTapZoomEnabledSync(param, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

// The placeholder is false, the same as a real answer that tap zoom is off. Only the return code
// separates the two.
void CameraManager::getTapZoomEnabledAsync(PayloadIndexType index, CameraModule::ReadCallBack<bool> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, bool(false))) m->getTapZoomEnabledAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::getTapZoomEnabledSync(PayloadIndexType index, bool &enable, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getTapZoomEnabledSync(enable, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

// Reports 0 when there is no module. That lies outside the 1 to 5 that setTapZoomMultiplierAsync
// accepts, so it cannot be mistaken for a multiplier set through this manager.
void CameraManager::getTapZoomMultiplierAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::TapZoomMultiplierData> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, CameraModule::TapZoomMultiplierData(CameraModule::TapZoomMultiplierData{0}))) m->getTapZoomMultiplierAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::getTapZoomMultiplierSync(PayloadIndexType index, CameraModule::TapZoomMultiplierData &tapZoomMultiplier, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getTapZoomMultiplierSync(tapZoomMultiplier, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

// The multiplier is not part of this call; it is set separately by setTapZoomMultiplierAsync or
// its blocking form. The target is passed on without a range test here.
void CameraManager::tapZoomAtTargetAsync(PayloadIndexType index, CameraModule::TapZoomPosData tapZoomPos, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->tapZoomAtTargetAsync(tapZoomPos, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::tapZoomAtTargetSync(PayloadIndexType index, CameraModule::TapZoomPosData tapZoomPos, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->tapZoomAtTargetSync(tapZoomPos, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::setExposureModeAsync(PayloadIndexType index, CameraModule::ExposureMode mode, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setExposureModeAsync(mode, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::setExposureModeSync(PayloadIndexType index, CameraModule::ExposureMode mode, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setExposureModeSync(mode, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::getExposureModeAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::ExposureMode> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, CameraModule::ExposureMode(CameraModule::EXPOSURE_UNKNOWN))) m->getExposureModeAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::getExposureModeSync(PayloadIndexType index, CameraModule::ExposureMode &mode, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getExposureModeSync(mode, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::setISOAsync(PayloadIndexType index, CameraModule::ISO iso, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setISOAsync(iso, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::setISOSync(PayloadIndexType index, CameraModule::ISO iso, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setISOSync(iso, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::getISOAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::ISO> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, CameraModule::ISO(CameraModule::ISO_UNKNOWN))) m->getISOAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::getISOSync(PayloadIndexType index, CameraModule::ISO &iso, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getISOSync(iso, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::setApertureAsync(PayloadIndexType index, CameraModule::Aperture size, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setApertureAsync(size, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::setApertureSync(PayloadIndexType index, CameraModule::Aperture size, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setApertureSync(size, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

// F_UNKNOWN goes to the callback only when the lookup fails; otherwise the module decides code and
// value.
void CameraManager::getApertureAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::Aperture> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, CameraModule::Aperture(CameraModule::F_UNKNOWN))) m->getApertureAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::getApertureSync(PayloadIndexType index, CameraModule::Aperture &size, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getApertureSync(size, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::setShutterSpeedAsync(PayloadIndexType index, CameraModule::ShutterSpeed shutterSpeed, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setShutterSpeedAsync(shutterSpeed, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::setShutterSpeedSync(PayloadIndexType index, CameraModule::ShutterSpeed shutterSpeed, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setShutterSpeedSync(shutterSpeed, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::getShutterSpeedAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::ShutterSpeed> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, CameraModule::ShutterSpeed(CameraModule::SHUTTER_SPEED_UNKNOWN))) m->getShutterSpeedAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::getShutterSpeedSync(PayloadIndexType index, CameraModule::ShutterSpeed &shutterSpeed, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getShutterSpeedSync(shutterSpeed, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

void CameraManager::setExposureCompensationAsync(PayloadIndexType index, CameraModule::ExposureCompensation ev, CameraModule::ActionCallBack cb,
                                  UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setExposureCompensationAsync(ev, cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::setExposureCompensationSync(PayloadIndexType index, CameraModule::ExposureCompensation ev, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setExposureCompensationSync(ev, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

// The placeholder is the plain UNKNOWN enumerator of CameraModule, unlike the prefixed names used
// by the other exposure settings.
void CameraManager::getExposureCompensationAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::ExposureCompensation> cb, UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata, CameraModule::ExposureCompensation(CameraModule::UNKNOWN))) m->getExposureCompensationAsync(cb, udata);
}
ErrorCode::ErrorCodeType CameraManager::getExposureCompensationSync(PayloadIndexType index, CameraModule::ExposureCompensation &ev, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->getExposureCompensationSync(ev, timeout) : ErrorCode::SysCommonErr::AllocMemoryFailed;
}

// Unlike the plain forwards, this checks its argument, and does so before the lookup. A bad
// multiplier is thus reported once, even when the module is missing as well.
void CameraManager::setTapZoomMultiplierAsync(PayloadIndexType index, CameraModule::TapZoomMultiplierData tapZoomMultiplier,
                                              CameraModule::ActionCallBack cb, UserData udata) {
    // Accepts 1 to 5 inclusive: 5 is forwarded, 6 ends here. The callback gets the same code as
    // for a missing module, so it cannot tell the two causes apart.
    if (tapZoomMultiplier < 1 || tapZoomMultiplier > 5) {
        if (cb != nullptr) cb(EC::SysCommonErr::AllocMemoryFailed, udata);
        return;
    }
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->setTapZoomMultiplierAsync(tapZoomMultiplier, cb, udata);
}

// Blocking form with the same limits. Range and lookup failures are joined in one test and give
// one code; nothing is sent in either case.
ErrorCode::ErrorCodeType CameraManager::setTapZoomMultiplierSync(PayloadIndexType index,
                                                                 CameraModule::TapZoomMultiplierData tapZoomMultiplier,
                                                                 int timeout) {
    CameraModule *m = getCameraModule(index);
    // The null test stands first only for clarity of the result; the dereference below is what
    // needs it.
    if (m == nullptr || tapZoomMultiplier < 1 || tapZoomMultiplier > 5) return EC::SysCommonErr::AllocMemoryFailed;
    return m->setTapZoomMultiplierSync(tapZoomMultiplier, timeout);
}

// Runs until stopContinuousOpticalZoomAsync or its blocking form is called for the same position.
// Direction and speed are passed on unchecked.
void CameraManager::startContinuousOpticalZoomAsync(PayloadIndexType index, CameraModule::zoomDirectionData zoomDirection,
                                                    CameraModule::zoomSpeedData zoomSpeed, CameraModule::ActionCallBack cb,
                                                    UserData udata) {
    if (CameraModule *m = moduleOrReport(index, cb, udata)) m->startContinuousOpticalZoomAsync(zoomDirection, zoomSpeed, cb, udata);
}

ErrorCode::ErrorCodeType CameraManager::startContinuousOpticalZoomSync(PayloadIndexType index,
                                                                       CameraModule::zoomDirectionData zoomDirection,
                                                                       CameraModule::zoomSpeedData zoomSpeed, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->startContinuousOpticalZoomSync(zoomDirection, zoomSpeed, timeout)
                        : EC::SysCommonErr::AllocMemoryFailed;
}

ErrorCode::ErrorCodeType CameraManager::setOpticalZoomFactorSync(PayloadIndexType index, float factor, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->setOpticalZoomFactorSync(factor, timeout) : EC::SysCommonErr::AllocMemoryFailed;
}

// Prefers the pushed lens record, which costs no request, and falls back to asking the camera. The
// timeout matters only for the fallback. factor is written here only on the push path; on the
// other path it is left to the module.
ErrorCode::ErrorCodeType CameraManager::getOpticalZoomFactorSync(PayloadIndexType index, float &factor, int timeout) {
    CameraModule *m = getCameraModule(index);
    if (m == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    // One copy serves the age test, the zero test and the division, so a push that arrives
    // meanwhile cannot mix old and new focal lengths.
    const LensInfoPacketType lens = m->getLensInfo();
    uint32_t now = 0;
    // The push's time stamp is compared with this clock, so updateLensInfo has to stamp records
    // from the same millisecond source.
    UlkaOsal_GetTimeMs(&now);
    // With now at 10000, stamps from 9500 to 10000 are fresh; 9499 is too old. A stamp later than
    // now, as after the counter wraps, also counts as stale and leads to a request.
    const bool stale = lens.updateTimeStamp > now || lens.updateTimeStamp < now - kLensFreshMs;
    // A push without a minimum focal length gives no factor: ask the camera instead.
    if (stale || lens.data.min_focus_length == 0) {
        ULKA_STATUS("Get lens data from cmd request.");
        return m->getOpticalZoomFactorSync(factor, timeout);
    }
    ULKA_STATUS("Get lens data from pushing data.");
    // The factor is the current focal length over the shortest one: 480 over 240 gives 2.0. Both
    // are converted before dividing, otherwise integer fields would lose the fraction, as 360 over
    // 240 would give 1 instead of 1.5.
    factor = static_cast<float>(lens.data.current_focus_length) / static_cast<float>(lens.data.min_focus_length);
    ULKA_STATUS("Getting zoom factor from lens info.");
    return EC::SysCommonErr::Success;
}

// enable goes through unchanged, so the same call serves both to take the right and to give it
// back.
ErrorCode::ErrorCodeType CameraManager::obtainDownloadRightSync(PayloadIndexType index, bool enable, int timeout) {
    CameraModule *m = getCameraModule(index);
    return m != nullptr ? m->obtainDownloadRightSync(enable, timeout) : EC::SysCommonErr::AllocMemoryFailed;
}

// Bypasses the camera modules: the request goes straight to the file manager, so a missing or
// disabled module does not stop it. It fails here only if the file manager could not be allocated,
// and then the callback is not called; the return code is the only sign.
ErrorCode::ErrorCodeType CameraManager::startReqFileList(PayloadIndexType index, FileMgr::FileListReqCBType cb,
                                                         void *userData) {
    if (fileMgr == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    // The device index is twice the position, so position value 1 is addressed as 2. The file data
    // request below has to use the same rule to reach the same camera.
    return fileMgr->startReqFileList(ULKA_COMMAND_DEVICE_TYPE_CAMERA, static_cast<uint8_t>(2 * index), cb, userData);
}

// Fetches one file of the camera at this position into localPath. fileIndex is not checked here.
// As with the list request, a missing file manager is told by the return code alone.
ErrorCode::ErrorCodeType CameraManager::startReqFileData(PayloadIndexType index, int fileIndex, std::string localPath,
                                                         FileMgr::FileDataReqCBType cb, void *userData) {
    if (fileMgr == nullptr) return EC::SysCommonErr::AllocMemoryFailed;
    return fileMgr->startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, static_cast<uint8_t>(2 * index), fileIndex,
                                     localPath, cb, userData);
}

}  // namespace ULKA
}  // namespace KRO
