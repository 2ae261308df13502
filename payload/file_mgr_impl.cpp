/*
 * Downloads a camera's media list or one of its files over the USB bulk channel. A start resets
 * the task's state, launches a monitor thread and sends the request; data then arrives in bulk
 * frames, which are unpacked, checked and fed to the list window or the mapped file. A task ends
 * by its last message, an error or silence, and whichever path ends it takes the callback under
 * the task's lock and calls it after unlocking. One manager at a time is bound to the bulk frames,
 * and a count of threads inside it decides when it may be freed.
 */
#include "payload/internal/file_mgr_impl.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <new>

#include "link/internal/crc.h"
#include "link/log.h"
#include "link/internal/protocol.h"
#include "link/internal/protocol_v1.h"
#include "link/request.h"
#include "link/internal/ulka_le.h"
#include "vehicle/command_set.h"
#include "vehicle/push_binding.h"

namespace KRO {
namespace ULKA {

namespace {

constexpr uint32_t kReqTimeoutMs = 2000;
constexpr uint32_t kNameRuleTimeoutMs = 250;
constexpr uint16_t kNameRuleRetries = 2;
constexpr uint32_t kListWindowSlots = 5000;
// Bounds the list: messages numbered 0 to 4999 can be kept, since the window moves only when the
// finished list is drained.
constexpr uint32_t kListSilenceMs = 6000;
constexpr uint32_t kFileSilenceMs = 3000;
constexpr uint32_t kProgressPeriodMs = 500;
// Also sets how soon a monitor that is not busy notices a stop or the end of its task.
constexpr uint32_t kMonitorPollMs = 10;
constexpr uint32_t kMonitorStackSize = 1024;
constexpr uint8_t kLastMessageFlag = 0x1;

// The counter has 32 bits, so elapsed time is taken by unsigned subtraction, which stays right
// when the counter wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
uint32_t nowMs() {
    uint32_t ms = 0;
    UlkaOsal_GetTimeMs(&ms);
    return ms;
}

// The bulk handler table is registered once per process and leads to a push binding: the
// manager that holds the registration is bound there and gets the bulk frames. The lock is never
// held while code of a manager runs, nor while the binding waits: the threads inside a manager
// are counted under it instead, so that user callbacks may delete the manager.
std::mutex registryMutex;
std::condition_variable registryCv;  // a thread left a manager
// The manager holding the registration, or null. Guarded by registryMutex.
FileMgrImpl *registeredMgr = nullptr;
// Stays true after the registering manager is gone, so a later one only has to bind.
bool tableRegistered = false;
PushBinding<T_RecvCmdHandler> bulkFrames;

// The manager whose monitor or bulk frame this thread is running, if any.
thread_local FileMgrImpl *t_insideMgr = nullptr;

// Its user data is the process-wide binding, not a manager, so a registered table holds no pointer
// to a manager that can be deleted.
T_RecvCmdItem downloadFileItem = {0,
                                  0,
                                  V1ProtocolCMD::Common::downloadFileAck[0],
                                  V1ProtocolCMD::Common::downloadFileAck[1],
                                  MASK_HOST_DEVICE_SET_ID,
                                  &bulkFrames,
                                  FileMgrImpl::dispatchBulkFrame};
T_RecvCmdHandle downloadFileTable = {&downloadFileItem, PROTOCOL_USBMC, 1};

// Previous sequence number and progress values: one set for the process.
std::atomic<uint32_t> lastSeq{0};
// The position and time of the previous report, from which the next one works out the rate.
struct Progress {
    uint64_t pos = 0;
    uint32_t timeMs = 0;
};
std::mutex progressMutex;
Progress lastProgress;

// Together with the process id it gives each download its own temporary name.
std::atomic<uint32_t> tempCounter{0};

// True when `path` names, without following a link, the regular file open at fd: a co-writer of
// the directory may have put something else under the temporary name since.
bool namesOpenFile(const std::string &path, int fd) {
    struct stat opened {};
    struct stat named {};
    if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    if (::fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Device and inode number together identify a file. The open descriptor keeps the inode from
    // being reused while they are compared.
    return S_ISREG(named.st_mode) && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Byte 3 is the CRC-8 of the three bytes before it, and the last two bytes are the CRC-16 of
// everything before them. The caller must already know that len bytes are there.
bool v1FrameChecked(const uint8_t *frame, uint32_t len) {
    if (UlkaCrc_crc8Calc(frame, 3) != frame[3]) return false;
    return UlkaCrc_ccittCrc16Calc(frame, len - 2) == UlkaLe_Get16(frame + len - 2);
}

}  // namespace

// Splits the bit fields of the transfer header: a length word of 0x1064 means 100 bytes with flag
// 1. The fields are filled in even when the length check fails, and the caller's error message
// uses that.
bool parseTransferMsg(const uint8_t *data, uint32_t len, TransferMsg *msg) {
    if (data == nullptr || msg == nullptr || len < kTransferHeaderLen) return false;
    const uint16_t lengthAndFlag = UlkaLe_Get16(data + 2);
    msg->headerLength = data[0] & 0x3F;
    msg->version = data[0] >> 6;
    msg->funcId = data[1] & 0x1F;
    msg->taskId = data[1] >> 5;
    msg->msgLength = lengthAndFlag & 0x0FFF;
    msg->msgFlag = static_cast<uint8_t>(lengthAndFlag >> 12);
    msg->sessionId = UlkaLe_Get16(data + 4);
    msg->seq = UlkaLe_Get32(data + 6);
    // Only a pointer into the caller's buffer, so msg must not be used after that buffer is
    // reused.
    msg->bytes = data;
    // Accepts a length of at least the header and at most the bytes present; later code subtracts
    // the header length on the strength of this.
    return msg->msgLength >= kTransferHeaderLen && msg->msgLength <= len;
}

// The caller provides room in out for the header plus bodyLen. Function and task share one byte,
// so function 4 of task 1 is 0x24, and the length must fit its 12 bits.
uint32_t buildTransferMsg(uint8_t funcId, uint8_t taskId, uint8_t msgFlag, const uint8_t *body, uint32_t bodyLen,
                          uint8_t *out) {
    const uint32_t len = kTransferHeaderLen + bodyLen;
    out[0] = kTransferHeaderByte0;
    out[1] = static_cast<uint8_t>((funcId & 0x1F) | (taskId << 5));
    UlkaLe_Put16(out + 2, static_cast<uint16_t>((len & 0x0FFF) | (msgFlag << 12)));
    UlkaLe_Put16(out + 4, kTransferSessionId);
    UlkaLe_Put32(out + 6, 0);
    if (bodyLen != 0) std::memcpy(out + kTransferHeaderLen, body, bodyLen);
    return len;
}

FileMgrImpl::FileMgrImpl(Linker *linker)
    : fileListHandler(new DownloadListHandler{new CommonDataRangeHandler, new DownloadBufferQueue, nullptr, nullptr,
                                              {DOWNLOAD_IDLE}, {0}}),
      fileDataHandler(new DownloadDataHandler{new CommonDataRangeHandler, new MmapFileBuffer, nullptr, nullptr, {0},
                                              std::string(), {DOWNLOAD_IDLE}, {0}}),
      linker(linker),
      type(ULKA_COMMAND_DEVICE_TYPE_NONE),
      index(0),
      nameRule(UNKNOWN_RULE),
      reqFileListHandle(nullptr),
      reqFileDataHandle(nullptr),
      localSenderId(2) {
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        // Another manager has the bulk frames already. This one stays unbound, and its destructor
        // leaves the other's registration alone.
        if (registeredMgr != nullptr) return;
        if (!tableRegistered) {
            if (linker != nullptr && linker->registerCmdHandler(&downloadFileTable)) {
                tableRegistered = true;
                ULKA_STATUS("register download file callback handler successfully.");
            } else {
                ULKA_ERROR("register download file callback handler failed, exiting.");
            }
        }
        if (!tableRegistered) return;
        registeredMgr = this;
    }
    // Done after registryMutex is released, as that lock is not to be held while the binding may
    // wait.
    bulkFrames.bind(this, downloadFileAckCB, this);
}

// Must not run on a thread that is still inside this manager, because it waits for all of them;
// release makes that choice. New work is stopped first, then the threads are waited for, and only
// then are the handlers they use deleted.
FileMgrImpl::~FileMgrImpl() {
    stopping = true;
    {
        std::lock_guard<std::mutex> lock(listTaskMutex);
        // A task that ends from here on finds no callback to deliver. One that took its callback
        // earlier is still waited for below.
        fileListHandler->reqCB = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(fileTaskMutex);
        fileDataHandler->reqCB = nullptr;
    }
    std::vector<T_UlkaTaskHandle> tasks;
    // After this no bulk frame reaches this manager and none is being handled on another thread.
    unbindBulkFrames();
    {
        // And every monitor it started has left it: they poll the stop flag.
        std::unique_lock<std::mutex> lock(registryMutex);
        registryCv.wait(lock, [this] { return frames == 0; });
        // Moved out under the lock and joined without it, because joinMonitor takes registryMutex
        // itself when a join fails.
        tasks.swap(strayMonitors);
    }
    for (T_UlkaTaskHandle &task : tasks) joinMonitor(task);
    joinMonitor(reqFileListHandle);
    joinMonitor(reqFileDataHandle);
    {
        std::lock_guard<std::mutex> lock(fileTaskMutex);
        // A download cut off by the destruction: no thread is left to end it, so its temporary
        // file is removed here, with no callback.
        if (fileTaskOpen) {
            fileTaskOpen = false;
            finishFile(false);
        }
    }
    fileListHandler->download_buffer_->Dealloc();
    delete fileListHandler->range_handler_;
    delete fileListHandler->download_buffer_;
    delete fileListHandler;
    delete fileDataHandler->range_handler_;
    delete fileDataHandler->mmap_file_buffer_;
    delete fileDataHandler;
}

// Deletes at once when called from outside. From one of the manager's own callbacks it only marks
// the object, and leaveFrame deletes it when the last thread is out.
void FileMgrImpl::release() {
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        if (t_insideMgr == this) {
            // Called from a callback of this manager: waiting here would wait for this thread.
            stopping = true;
            freeWhenLeft = true;
        }
    }
    // Readable without the lock: only a thread inside the manager sets the flag, and here that is
    // this thread.
    if (!freeWhenLeft) {
        delete this;
        return;
    }
    // Inside its own bulk frame this returns at once; inside a monitor it waits for a bulk frame
    // being handled on the receive task, which never waits for a monitor. The frame count keeps
    // the manager until its last thread is out.
    unbindBulkFrames();
    {
        std::lock_guard<std::mutex> lock(listTaskMutex);
        fileListHandler->reqCB = nullptr;
    }
    // Callbacks run after the task locks are dropped, so a thread that got here from a callback
    // can take them without blocking itself.
    std::lock_guard<std::mutex> lock(fileTaskMutex);
    fileDataHandler->reqCB = nullptr;
}

// The caller must not touch the manager afterwards, as this may have deleted it. The count and the
// flag are read under one lock, so a single thread sees itself as the last; the delete comes after
// the lock because the destructor takes it too.
void FileMgrImpl::leaveFrame(bool monitor) {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        --frames;
        if (monitor) --monitors;
        last = frames == 0 && freeWhenLeft;
        registryCv.notify_all();
    }
    if (last) delete this;
}

int FileMgrImpl::liveMonitors() const {
    std::lock_guard<std::mutex> lock(registryMutex);
    return monitors;
}

// A monitor that does not stop in time is kept in strayMonitors, which frees the handle for the
// next start and lets the destructor join it once more.
void FileMgrImpl::joinMonitor(T_UlkaTaskHandle &task) {
    if (task == nullptr) return;
    // A monitor that joins itself (a start from its own callback) is detached and ends alone;
    // it is still counted until its routine returns.
    if (UlkaOsal_TaskDestroy(task) == ULKA_STAT_OK) {
        task = nullptr;
    } else {
        ULKA_ERROR("download monitor task did not stop in time");
        std::lock_guard<std::mutex> lock(registryMutex);
        strayMonitors.push_back(task);
        task = nullptr;
    }
}

// The earlier monitor is joined first, since its handle is about to be overwritten. On success the
// new thread owns the argument and deletes it.
bool FileMgrImpl::startMonitor(T_UlkaTaskHandle &handle, T_UlkaTaskFunc routine, uint32_t generation) {
    joinMonitor(handle);
    auto *arg = new (std::nothrow) MonitorArg{this, generation};
    if (arg == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        // Counted before the thread exists, so a destructor cannot find zero while a monitor is
        // just starting. A failed creation takes both counts back and wakes a waiter.
        ++frames;
        ++monitors;
    }
    if (UlkaOsal_TaskCreate(&handle, routine, kMonitorStackSize, arg) != ULKA_STAT_OK) {
        handle = nullptr;
        delete arg;
        std::lock_guard<std::mutex> lock(registryMutex);
        --frames;
        --monitors;
        registryCv.notify_all();
        return false;
    }
    return true;
}

// Each start raises the generation, so a monitor left over from start 1 sees 2 and leaves without
// ending the newer task. This is a quick look; the decision to end a task is repeated under its
// lock.
bool FileMgrImpl::listTaskCurrent(uint32_t generation) const {
    return listGeneration == generation && fileListHandler->downloadState != DOWNLOAD_IDLE;
}

bool FileMgrImpl::fileTaskCurrent(uint32_t generation) const {
    return fileGeneration == generation && fileDataHandler->downloadState != DOWNLOAD_IDLE;
}

void FileMgrImpl::setTargetDevice(E_ULKACommandDeiveType t, uint8_t i) {
    type = t;
    index = i;
}

// Asks the camera for its model text to choose how files are named. No answer gives UNKNOWN_RULE,
// which does not stop the listing: names then take the plain form.
FileMgrImpl::FileNameRule FileMgrImpl::getNameRule() {
    if (linker == nullptr) return UNKNOWN_RULE;
    // The receiver byte has the index above bit 5 and the device type below: index 1 with type 1
    // is 0x21.
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_USB_ACM, linker->getLocalSenderId(),
                                      static_cast<uint8_t>((index << 5) | type), V1ProtocolCMD::Common::getVersion[0],
                                      V1ProtocolCMD::Common::getVersion[1], 0, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    T_CmdInfo ackInfo{};
    // Keeps 1024 bytes off the caller's stack, which may be that of a monitor thread when a
    // callback starts the next download.
    static thread_local uint8_t ack[1024];
    uint8_t none = 0;
    if (linker->sendSync(&info, &none, &ackInfo, ack, kNameRuleTimeoutMs, kNameRuleRetries) != ULKA_STAT_OK ||
        ackInfo.dataLen <= 17) {
        return UNKNOWN_RULE;
    }
    const uint32_t len = ackInfo.dataLen < sizeof ack ? ackInfo.dataLen : sizeof ack;
    std::string text;
    // The text starts at byte 2 and ends at a zero byte or at the end of the reply.
    for (uint32_t i = 2; i < len && ack[i] != 0; ++i) text.push_back(static_cast<char>(ack[i]));
    return text.find("vk355") != std::string::npos ? R11_RULE : ORIGIN_RULE;
}

// One test for both kinds of task, so a list and a file download exclude each other.
bool FileMgrImpl::busy() const {
    if (fileListHandler->downloadState == DOWNLOAD_IDLE && fileDataHandler->downloadState == DOWNLOAD_IDLE) return false;
    ULKA_ERROR("Current state cannot support to do downloading ...");
    return true;
}

ErrorCode::ErrorCodeType FileMgrImpl::startReqFileList(E_ULKACommandDeiveType t, uint8_t i, FileMgr::FileListReqCBType cb,
                                                       void *userData) {
    // A refused start leaves the running task's target alone.
    if (stopping || busy()) return ErrorCode::CameraCommonErr::InvalidState;
    setTargetDevice(t, i);
    nameRule = getNameRule();
    uint32_t generation = 0;
    {
        // The whole state is ready before the request goes out, because data can arrive on the
        // receive task while this thread still waits for the acknowledgement.
        std::lock_guard<std::mutex> lock(listTaskMutex);
        generation = ++listGeneration;
        // Frees blocks left by a list that timed out; InitBufferQueue replaces only the slots, so
        // this has to come first.
        fileListHandler->download_buffer_->Clear();
        fileListHandler->download_buffer_->InitBufferQueue(kListWindowSlots, 0);
        fileListHandler->range_handler_->DeInit();
        fileListHandler->reqCB = cb;
        fileListHandler->reqCBUserData = userData;
        fileListHandler->updateTimeMs = nowMs();
        fileListHandler->downloadState = RECVING_FILE_LIST;
    }
    // Started before the request so that silence is noticed even if the request gets no answer. If
    // it cannot start, the caller learns it from the return value and the callback is dropped.
    if (!startMonitor(reqFileListHandle, fileListMonitorTask, generation)) {
        std::lock_guard<std::mutex> lock(listTaskMutex);
        fileListHandler->reqCB = nullptr;
        fileListHandler->downloadState = DOWNLOAD_IDLE;
        return ErrorCode::SysCommonErr::AllocMemoryFailed;
    }
    return SendReqFileListPack();
}

ErrorCode::ErrorCodeType FileMgrImpl::startReqFileData(E_ULKACommandDeiveType t, uint8_t i, int fileIndex,
                                                       std::string localPath, FileMgr::FileDataReqCBType cb,
                                                       void *userData) {
    if (stopping || busy()) return ErrorCode::CameraCommonErr::InvalidState;
    setTargetDevice(t, i);
    uint32_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(fileTaskMutex);
        generation = ++fileGeneration;
        fileDataHandler->downloadPath = localPath;
        ULKA_STATUS("currentLogFilePath = %s", localPath.c_str());
        fileDataHandler->reqCB = cb;
        fileDataHandler->reqCBUserData = userData;
        fileDataHandler->curTargetFileIndex = fileIndex;
        fileDataHandler->range_handler_->DeInit();
        // Open means that the task can still be ended, and is cleared once by whichever path ends
        // it. Started means that message 0 has created the file; until then other messages are
        // ignored.
        fileTaskOpen = true;
        fileTaskStarted = false;
        fileDataHandler->updateTimeMs = nowMs();
        fileDataHandler->downloadState = RECVING_FILE_DATA;
    }
    if (!startMonitor(reqFileDataHandle, fileDataMonitorTask, generation)) {
        std::lock_guard<std::mutex> lock(fileTaskMutex);
        fileTaskOpen = false;
        fileDataHandler->reqCB = nullptr;
        fileDataHandler->downloadState = DOWNLOAD_IDLE;
        return ErrorCode::SysCommonErr::AllocMemoryFailed;
    }
    return SendReqFileDataPack(fileIndex);
}

// Only fills in info; the callers do the sending. Requests pass 2 for needAck, acknowledgements
// and aborts pass 0.
void FileMgrImpl::sendTo(T_CmdInfo &info, uint32_t len, uint8_t needAck) const {
    info = UlkaRequest_Make(ULKA_ROUTE_USB_ACM, localSenderId, static_cast<uint8_t>((index << 5) | type),
                            V1ProtocolCMD::Common::downloadFile[0], V1ProtocolCMD::Common::downloadFile[1], len,
                            static_cast<E_UlkaCommandNeedAckType>(needAck));
}

ErrorCode::ErrorCodeType FileMgrImpl::SendReqFileListPack() {
    uint8_t body[7] = {};
    UlkaLe_Put32(body, 1);  // file index 1, drive 0
    UlkaLe_Put16(body + 4, 0xFFFF);
    body[6] = KRO_MEDIA;
    uint8_t msg[kTransferMaxMsgLen];
    const uint32_t len = buildTransferMsg(KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_REQ,
                                          KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_LIST, 0, body, sizeof body, msg);
    T_CmdInfo info{};
    sendTo(info, len, 2);
    T_CmdInfo ackInfo{};
    static thread_local uint8_t ack[1024];
    // The result is not looked at: Success means that the task was started. Without data the
    // monitor reports the failure through the callback after its silence limit.
    if (linker != nullptr) linker->sendSync(&info, msg, &ackInfo, ack, kReqTimeoutMs, 0);
    return ErrorCode::SysCommonErr::Success;
}

ErrorCode::ErrorCodeType FileMgrImpl::SendReqFileDataPack(int fileIndex) {
    uint8_t body[16] = {};
    // The index takes the lower 30 bits and the two above it stay clear.
    UlkaLe_Put32(body, static_cast<uint32_t>(fileIndex) & 0x3FFFFFFFu);
    UlkaLe_Put16(body + 4, 1);
    body[6] = 0;                        // type
    body[7] = 0;                        // sub index
    UlkaLe_Put32(body + 8, 0);          // offset
    UlkaLe_Put32(body + 12, 0xFFFFFFFF);  // the whole file
    uint8_t msg[kTransferMaxMsgLen];
    const uint32_t len = buildTransferMsg(KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_REQ,
                                          KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_FILE, 0, body, sizeof body, msg);
    T_CmdInfo info{};
    sendTo(info, len, 2);
    T_CmdInfo ackInfo{};
    static thread_local uint8_t ack[1024];
    if (linker != nullptr) linker->sendSync(&info, msg, &ackInfo, ack, kReqTimeoutMs, 0);
    return ErrorCode::SysCommonErr::Success;
}

ErrorCode::ErrorCodeType FileMgrImpl::SendACKPack(KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE task, const uint8_t *ack,
                                                  uint32_t ackLen) {
    // Keeps the header and the body inside the msg buffer, which buildTransferMsg does not check.
    if (ackLen > kTransferMaxMsgLen - kTransferHeaderLen) return ErrorCode::SysCommonErr::ReqNotSupported;
    uint8_t msg[kTransferMaxMsgLen];
    const uint32_t len = buildTransferMsg(KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_ACK, task, 0, ack, ackLen, msg);
    T_CmdInfo info{};
    sendTo(info, len, 0);
    if (linker == nullptr || linker->send(&info, msg) != ULKA_STAT_OK) ULKA_ERROR("Send error");
    return ErrorCode::SysCommonErr::Success;
}

// Reports progress from the tracker. Without holes it sends the next expected number and a loss
// count of 0. With holes it sends the first one listed: {5, 2} gives expected number 5, count 1
// and the pair 5, 2.
ErrorCode::ErrorCodeType FileMgrImpl::SendMissedAckPack(KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE task) {
    CommonDataRangeHandler *tracker = nullptr;
    if (task == KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_LIST) {
        tracker = fileListHandler->range_handler_;
    } else if (task == KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_FILE) {
        tracker = fileDataHandler->range_handler_;
    } else {
        return ErrorCode::SysCommonErr::ReqNotSupported;
    }
    // Four bytes of expected number and one of loss count, then eight for a range. Without a loss
    // only the first five are sent.
    uint8_t ack[5 + 8] = {};
    uint32_t ackLen = 5;
    const std::vector<Range> &ranges = tracker->GetNoAckRanges();
    if (ranges.empty()) {
        UlkaLe_Put32(ack, tracker->GetLastNotReceiveSeq());
        ack[4] = 0;
    } else {
        const Range first = ranges.front();
        UlkaLe_Put32(ack, first.seq_num);
        ack[4] = 1;
        UlkaLe_Put32(ack + 5, first.seq_num);
        UlkaLe_Put32(ack + 9, first.length);
        ackLen = sizeof ack;
        ULKA_STATUS("[ReqMissingPack ...]---------------ack->expect_seq = %d ack->loss_nr = %d",
                    static_cast<int>(first.seq_num), 1);
        ULKA_STATUS("[MissPack]---------------loss[%d] range.seq_num = %d, range.length = %d", 0,
                    static_cast<int>(first.seq_num), static_cast<int>(first.length));
    }
    return SendACKPack(task, ack, ackLen);
}

// Sends a bare header marked as the last message. It goes out when a task ends, after a success as
// well as a failure.
ErrorCode::ErrorCodeType FileMgrImpl::SendAbortPack(KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE task) {
    ULKA_STATUS("SendAbortPack");
    uint8_t msg[kTransferHeaderLen];
    const uint32_t len =
        buildTransferMsg(KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_ABORT, task, kLastMessageFlag, nullptr, 0, msg);
    T_CmdInfo info{};
    sendTo(info, len, 0);
    if (linker == nullptr || linker->send(&info, msg) != ULKA_STAT_OK) ULKA_ERROR("Send error");
    return ErrorCode::SysCommonErr::Success;
}

void FileMgrImpl::unbindBulkFrames() {
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        if (registeredMgr == this) registeredMgr = nullptr;
    }
    // Waits for a frame being handled on another thread. That frame needs registryMutex to count
    // itself in and out, so waiting with the lock held would block both.
    bulkFrames.ownerGone(this);
}

// Runs on the receive task. The manager is counted and noted in t_insideMgr around the handler,
// which is how a delete inside a callback is recognised and postponed.
E_UlkaStat FileMgrImpl::dispatchBulkFrame(T_CmdHandle *handle, const T_CmdInfo *info, const uint8_t *data,
                                          void *userData) {
    auto *binding = static_cast<PushBinding<T_RecvCmdHandler> *>(userData);
    E_UlkaStat stat = ULKA_STAT_OK;
    const bool bound = binding->deliver([&](const PushBinding<T_RecvCmdHandler>::Entry &to) {
        auto *mgr = static_cast<FileMgrImpl *>(to.userData);
        {
            // Its destruction waits for this call, so the manager is there to count in.
            std::lock_guard<std::mutex> lock(registryMutex);
            ++mgr->frames;
        }
        FileMgrImpl *outer = t_insideMgr;
        t_insideMgr = mgr;
        stat = to.callback(handle, info, data, mgr);
        // Restored before leaveFrame, which may delete the manager; after that only the local stat
        // is used.
        t_insideMgr = outer;
        mgr->leaveFrame(false);
    });
    // With no manager bound the handler gets null user data, so it logs the frame and returns an
    // error.
    return bound ? stat : downloadFileAckCB(handle, info, data, nullptr);
}

// Walks the V1 frames packed back to back in one bulk frame and passes each message on. A frame
// that fails a check drops the rest of the bulk frame, as the start of the next one can no longer
// be relied on; messages already handled stand.
E_UlkaStat FileMgrImpl::downloadFileAckCB(T_CmdHandle *, const T_CmdInfo *info, const uint8_t *data,
                                          void *userData) {
    if (info == nullptr || userData == nullptr || (data == nullptr && info->dataLen != 0)) {
        ULKA_ERROR("Recv Info is a null value");
        return ULKA_STAT_ERR;
    }
    auto *mgr = static_cast<FileMgrImpl *>(userData);
    T_ProtocolOps ops{};
    if (UlkaProtocol_getProtocolOps(PROTOCOL_V1, &ops) != ULKA_STAT_OK) {
        ULKA_ERROR("Get V1 ops failed");
        return ULKA_STAT_SYS_ERR;
    }
    const uint32_t total = info->dataLen;
    uint32_t used = 0;
    uint8_t message[kTransferMaxMsgLen];
    // One bulk frame carries dozens of file messages; locking for each one made the receive task
    // wait, message by message, for the stores of the last write into fresh pages to drain.
    std::unique_lock<std::mutex> fileLock(mgr->fileTaskMutex, std::defer_lock);
    while (used < total) {
        // A manager being released takes nothing more: a frame cut short by its stop would make
        // the next one look like a loss and end the download with a failure nobody caused.
        if (mgr->stopping) break;
        const uint32_t remaining = total - used;
        uint32_t frameLen = 0;
        // The length is read from the first three bytes of a frame, so a shorter tail cannot be
        // parsed.
        if (remaining < 3 || ops.GetFrameLen(data + used, &frameLen) != ULKA_STAT_OK) {
            ULKA_ERROR("Get V1 packet data length failed");
            return ULKA_STAT_SYS_ERR;
        }
        if (frameLen > remaining) {
            ULKA_ERROR("Next V1 packet data length too big : %u > %u ", used + frameLen, total);
            return ULKA_STAT_SYS_ERR;
        }
        // Bounds the unpacked message to its buffer. The subtraction is unsigned, so a frame
        // shorter than its own overhead wraps to a huge value and is refused here too.
        if (frameLen - ULKA_V1_FRAME_OVERHEAD > kTransferMaxMsgLen) {
            ULKA_ERROR("Received V1 packet data length too big : %d", static_cast<int>(frameLen - ULKA_V1_FRAME_OVERHEAD));
            return ULKA_STAT_SYS_ERR;
        }
        // A whole file comes through here, and each extra pass over it costs about as much as its
        // check: the frame is checked and unpacked where the bulk frame holds it (V1 unpack only
        // reads its frame; only the SDK's decrypts in place), and the message is not zeroed first
        // (everything after it reads within its length).
        uint8_t *frame = const_cast<uint8_t *>(data + used);
        T_CmdInfo inner{};
        if (!v1FrameChecked(frame, frameLen) || ops.Unpack(nullptr, frame, &inner, message) != ULKA_STAT_OK) {
            ULKA_ERROR("V1 unpack failed in downloading.");
            return ULKA_STAT_SYS_ERR;
        }
        // A callback in here may release the manager. The frame count keeps it alive, so the loop
        // can still read its stop flag, and fileLock is gone before that count is dropped.
        mgr->HandlePushPack(message, inner.dataLen, &fileLock);
        used += inner.dataLen + ULKA_V1_FRAME_OVERHEAD;
    }
    return ULKA_STAT_OK;
}

void FileMgrImpl::HandlePushPack(const uint8_t *message, uint32_t len, std::unique_lock<std::mutex> *fileLock) {
    if (message == nullptr) {
        ULKA_ERROR("Download ack param invalid");
        return;
    }
    TransferMsg msg{};
    const bool parsed = parseTransferMsg(message, len, &msg);
    // The lock is carried over only from one file data message to the next. Other messages can
    // lead to a list callback, which must not run with a manager lock held.
    if (fileLock != nullptr && fileLock->owns_lock() &&
        !(parsed && msg.funcId == KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_DATA &&
          msg.taskId == KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_FILE)) {
        fileLock->unlock();
    }
    if (!parsed) {
        // A length that disagrees with the frame carrying it: nothing of it is trusted.
        ULKA_ERROR("Download message of %u bytes announces %u bytes, dropped", len,
                   len >= kTransferHeaderLen ? static_cast<unsigned>(msg.msgLength) : 0u);
        return;
    }
    switch (msg.funcId) {
        case KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_DATA:
            OnReceiveDataPack(msg, fileLock);
            break;
        case KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_PUSH:
            OnReceiveUrgePack(msg);
            break;
        case KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_ABORT:
            OnReceiveAbortPack(msg);
            break;
        case KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_REQ:
        case KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_ACK:
        case KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_DEL:
        case KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_PAUSE:
        case KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_RESUME:
            ULKA_ERROR("Now support on this Function ID(%d)", msg.funcId);
            break;
        default:
            break;
    }
}

void FileMgrImpl::OnReceiveUrgePack(const TransferMsg &) {}

// Only logs. The task stays active, and the monitor ends it when no more data comes.
void FileMgrImpl::OnReceiveAbortPack(const TransferMsg &msg) {
    ULKA_STATUS("[%d][FileMgr] The request is aborted by the camera: session_id = %d", static_cast<int>(nowMs()),
                msg.sessionId);
}

void FileMgrImpl::OnReceiveDataPack(const TransferMsg &msg, std::unique_lock<std::mutex> *fileLock) {
    if (msg.funcId != KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_DATA) return;
    // Serves the log alone: 6 after 4 is reported as a skip and still handled. Loss is decided by
    // the tracker of each task.
    const uint32_t previous = lastSeq.exchange(msg.seq);
    if (msg.seq == 0) {
        ULKA_STATUS("[First pack] get the first pack");
    } else if (msg.seq != previous + 1) {
        ULKA_STATUS("[Skip packs]------------------->skip seq : lastSeq = %d, rsp->seq = %d", static_cast<int>(previous),
                    static_cast<int>(msg.seq));
    }
    if (msg.taskId == KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_LIST) {
        fileListRawDataCB(msg);
    } else if (msg.taskId == KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_FILE) {
        fileDataRawDataCB(msg, fileLock);
    }
}

// Messages may come out of order or twice: the window sorts them by number and a repeat replaces
// its block. The callback runs on the receive task.
void FileMgrImpl::fileListRawDataCB(const TransferMsg &msg) {
    FileMgr::FileListReqCBType cb = nullptr;
    void *userData = nullptr;
    FilePackage package{FileType::UNKNOWN, {}};
    {
        std::lock_guard<std::mutex> lock(listTaskMutex);
        if (fileListHandler->downloadState == DOWNLOAD_IDLE) return;
        DownloadBufferQueue *window = fileListHandler->download_buffer_;
        CommonDataRangeHandler *tracker = fileListHandler->range_handler_;
        // The window counts in int, and a larger number would turn negative in the cast.
        if (msg.seq <= static_cast<uint32_t>(INT32_MAX)) {
            window->InsertBlock(msg.bytes, msg.msgLength, static_cast<int>(msg.seq), true);
        }
        tracker->AddSeqIndex(msg.seq, static_cast<uint32_t>(window->GetConfirmSeq()),
                             static_cast<uint32_t>(window->GetSize()));
        fileListHandler->updateTimeMs = nowMs();
        // The flagged message must also be the highest number seen, with no hole left: a flag on
        // message 9 completes the list when the next expected number is 10 and no range is
        // missing.
        const bool complete = (msg.msgFlag & kLastMessageFlag) != 0 &&
                              tracker->GetLastNotReceiveSeq() == msg.seq + 1 && tracker->GetNoAckRanges().empty();
        if (!complete) return;
        std::list<KRODataPointer> blocks = window->DequeueAllBuffer();
        package = parseFileList(blocks);
        // The blocks passed to this function when they were dequeued. The parser has copied what
        // it needs, so they can go.
        for (KRODataPointer &b : blocks) std::free(b.data);
        SendAbortPack(KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_LIST);
        cb = fileListHandler->reqCB;
        userData = fileListHandler->reqCBUserData;
        // Taken and cleared under the lock, so a timeout arriving now finds nothing to deliver a
        // second time.
        fileListHandler->reqCB = nullptr;
        ULKA_STATUS("Finish req filelist task, reset downloadState to be DOWNLOAD_IDLE");
        fileListHandler->downloadState = DOWNLOAD_IDLE;
    }
    // The lock is released and the state idle, so the callback may start the next download or
    // delete the manager.
    if (cb != nullptr) cb(ULKA_STAT_OK, package, userData);
}

// Looks at the generation and the state again under the lock, because the last message may have
// completed the list after the monitor judged it silent.
void FileMgrImpl::endListTaskOnTimeout(uint32_t generation) {
    FileMgr::FileListReqCBType cb = nullptr;
    void *userData = nullptr;
    {
        std::lock_guard<std::mutex> lock(listTaskMutex);
        if (listGeneration != generation || fileListHandler->downloadState != RECVING_FILE_LIST) return;
        SendAbortPack(KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_LIST);
        cb = fileListHandler->reqCB;
        userData = fileListHandler->reqCBUserData;
        fileListHandler->reqCB = nullptr;
        ULKA_STATUS("Finish req filelist task cause of timeout, reset downloadState to be DOWNLOAD_IDLE");
        fileListHandler->downloadState = DOWNLOAD_IDLE;
    }
    if (cb != nullptr) cb(ULKA_STAT_ERR, FilePackage{FileType::UNKNOWN, {}}, userData);
}

// The caller holds fileTaskMutex. Bytes go to curFilePos and not to a place worked out from the
// number, so a missing message would shift all that follows; the caller ends the download on a
// loss for that reason.
bool FileMgrImpl::parseFileData(const TransferMsg &msg) {
    MmapFileBuffer *file = fileDataHandler->mmap_file_buffer_;
    const uint8_t *body = msg.bytes + kTransferHeaderLen;
    uint32_t bodyLen = msg.msgLength - kTransferHeaderLen;
    if (msg.seq == 0) {
        if (bodyLen < kFileDataRespLen) {
            ULKA_ERROR("First file message of %u bytes holds no descriptor", static_cast<unsigned>(msg.msgLength));
            return false;
        }
        const uint32_t size = UlkaLe_Get32(body + 4);
        // The announced size includes the descriptor. This check keeps the subtraction below from
        // wrapping to an enormous file.
        if (size < kFileDataRespLen) {
            ULKA_ERROR("Announced file size %u is below its descriptor", size);
            return false;
        }
        const uint64_t fileSize = size - kFileDataRespLen;
        // Tested before init, which would reserve that much space on the disk.
        if (fileSize > maxFileSize.load()) {
            ULKA_ERROR("Announced file size %llu exceeds the limit of %llu bytes",
                       static_cast<unsigned long long>(fileSize), static_cast<unsigned long long>(maxFileSize.load()));
            return false;
        }
        // Beside the target, as a rename works only within one file system. Target "a.mp4" in
        // process 321 with counter 0 gives "a.mp4.321-0.part".
        tempPath = fileDataHandler->downloadPath + "." + std::to_string(getpid()) + "-" +
                   std::to_string(tempCounter.fetch_add(1)) + ".part";
        if (!file->init(tempPath, fileSize) || !file->isMapped()) {
            ULKA_ERROR("Cannot prepare %s for the download", tempPath.c_str());
            // Comes before deInit because the comparison needs the open descriptor. If the name
            // was already taken there is no descriptor, so the existing file stays.
            if (namesOpenFile(tempPath, file->fd)) ::unlink(tempPath.c_str());
            file->deInit();
            tempPath.clear();
            return false;
        }
        fileTaskStarted = true;
        body += kFileDataRespLen;
        bodyLen -= kFileDataRespLen;
    }
    // Message 0 may hold the descriptor alone; InsertBlock would refuse zero bytes and fail the
    // download.
    if (bodyLen == 0) return true;
    if (!file->InsertBlock(body, bodyLen, file->curFilePos)) {
        ULKA_ERROR("File bytes beyond the announced size of %llu", static_cast<unsigned long long>(file->fdAddrSize));
        return false;
    }
    file->curFilePos += bodyLen;
    return true;
}

// Returns true only when the finished file carries the target's name. In each case the descriptor
// is closed and the temporary name forgotten.
bool FileMgrImpl::finishFile(bool complete) {
    MmapFileBuffer *file = fileDataHandler->mmap_file_buffer_;
    // No file was created: the task ended before message 0, or the preparation failed and cleaned
    // up after itself.
    if (tempPath.empty()) {
        file->deInit();
        return false;
    }
    const char *from = tempPath.c_str();
    const char *to = fileDataHandler->downloadPath.c_str();
    bool kept = false;
    bool moved = false;
    // The bytes are brought to disk before the file gets its final name, so that name does not
    // appear on data not yet written.
    if (complete && file->fd >= 0 && ::fsync(file->fd) == 0) {
        if (!namesOpenFile(tempPath, file->fd)) {
            ULKA_ERROR("%s is no longer the file of this download", from);
        } else {
            // Never replaces what is at the target, a link included.
            int rc = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
            // For a file system or kernel without this rename. A hard link also refuses an
            // existing target; the temporary name then remains and is removed by the check further
            // down.
            if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::link(from, to);
            if (rc != 0) {
                ULKA_ERROR("Cannot name the download %s: %s", to, std::strerror(errno));
            } else if (namesOpenFile(fileDataHandler->downloadPath, file->fd)) {
                kept = true;
            } else {
                // Swapped between the check and the rename: what took the name is not ours.
                ULKA_ERROR("%s is no longer the file of this download", from);
                moved = true;
                ::unlink(to);
            }
        }
    }
    // Whatever else sits under the temporary name now is somebody else's and stays.
    if (!moved && namesOpenFile(tempPath, file->fd)) ::unlink(from);
    // Last, because the identity checks above compare against the open descriptor.
    file->deInit();
    tempPath.clear();
    return kept;
}

// Closes the task but does not call the callback: the result is left in pendingFileResult, which
// the caller takes and delivers after unlocking.
void FileMgrImpl::endFileTask(E_UlkaStat result, bool timedOut) {
    FileMgr::FileDataReqCBType cb = nullptr;
    void *userData = nullptr;
    // Caller holds fileTaskMutex.
    fileTaskOpen = false;
    const bool kept = finishFile(result == ULKA_STAT_OK);
    // A complete download whose file could not be given its name is reported as a system error.
    if (result == ULKA_STAT_OK && !kept) result = ULKA_STAT_SYS_ERR;
    SendAbortPack(KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_FILE);
    cb = fileDataHandler->reqCB;
    userData = fileDataHandler->reqCBUserData;
    fileDataHandler->reqCB = nullptr;
    ULKA_STATUS(timedOut ? "Finish req filedata task cause of timeout, reset downloadState to be DOWNLOAD_IDLE"
                         : "Finish req filedata task, reset downloadState to be DOWNLOAD_IDLE");
    // From here busy() lets a new start in, so the file and the callback of this task must be
    // dealt with first.
    fileDataHandler->downloadState = DOWNLOAD_IDLE;
    pendingFileResult = {cb, userData, result};
}

// Handles one file message, under the lock the bulk frame already holds or under its own. The
// usual case returns with a borrowed lock still held, so the next message in the frame goes on
// without locking again.
void FileMgrImpl::fileDataRawDataCB(const TransferMsg &msg, std::unique_lock<std::mutex> *fileLock) {
    PendingFileResult done{};
    std::unique_lock<std::mutex> own(fileTaskMutex, std::defer_lock);
    std::unique_lock<std::mutex> &lock = fileLock != nullptr ? *fileLock : own;
    if (!lock.owns_lock()) {
        lock.lock();
        // A new hold: what ran before it (a callback, another message) may have taken any time.
        holdArrivalRead = false;
    }
    {
        if (fileDataHandler->downloadState == DOWNLOAD_IDLE || !fileTaskOpen) return;
        CommonDataRangeHandler *tracker = fileDataHandler->range_handler_;
        // Messages of an earlier task, before this one's first, and repeats are not written.
        if ((!fileTaskStarted && msg.seq != 0) || tracker->IsReceived(msg.seq)) return;
        // With these bounds the tracker accepts any number; a file has no window to limit it.
        tracker->AddSeqIndex(msg.seq, 0, 0xFFFFFFFF);
        // The clock is read once for each hold of the lock, so the messages of one bulk frame
        // share one arrival time. The silence limit is counted in seconds and does not need more.
        if (!holdArrivalRead) {
            holdArrivalMs = nowMs();
            holdArrivalRead = true;
        }
        fileDataHandler->updateTimeMs = holdArrivalMs;
        if (!parseFileData(msg)) {
            endFileTask(ULKA_STAT_SYS_ERR, false);
        } else {
            // A loss ends the download at once: after 0 to 4, message 6 leaves the hole {5, 1} and
            // the task fails without waiting for 5.
            const bool finished =
                (msg.msgFlag & kLastMessageFlag) != 0 && tracker->GetLastNotReceiveSeq() == msg.seq + 1;
            const bool lost = !tracker->GetNoAckRanges().empty();
            if (finished) ULKA_STATUS("Got the last one pack .");
            if (lost) ULKA_ERROR("pack loss !!!");
            if (!finished && !lost) return;
            MmapFileBuffer *file = fileDataHandler->mmap_file_buffer_;
            // The count of bytes must also match, or a last message that comes too early would
            // pass for a complete file.
            const bool whole = finished && !lost && file->curFilePos == file->fdAddrSize;
            if (finished && !lost && !whole) {
                ULKA_ERROR("Download ended at %llu of %llu bytes", static_cast<unsigned long long>(file->curFilePos),
                           static_cast<unsigned long long>(file->fdAddrSize));
            }
            endFileTask(whole ? ULKA_STAT_OK : ULKA_STAT_SYS_ERR, false);
        }
        // Copied before the unlock, as another start could end and overwrite the shared result
        // afterwards.
        done = pendingFileResult;
        pendingFileResult = {};
    }
    lock.unlock();
    if (done.cb != nullptr) done.cb(done.result, done.userData);
}

// The caller holds fileTaskMutex, since the receive task changes the position and the tracker.
void FileMgrImpl::printFileDownloadStatus() {
    const MmapFileBuffer *file = fileDataHandler->mmap_file_buffer_;
    const CommonDataRangeHandler *tracker = fileDataHandler->range_handler_;
    const uint64_t pos = file->curFilePos;
    const uint32_t now = nowMs();
    uint32_t loss = 0;
    for (const Range &r : const_cast<CommonDataRangeHandler *>(tracker)->GetNoAckRanges()) loss += r.length;
    // The next expected number less what is missing: 10 with 2 lost is 8 received.
    const uint32_t received = tracker->GetLastNotReceiveSeq() - loss;
    const float complete = file->fdAddrSize == 0 ? 0.0f
                                                 : static_cast<float>(pos) * 100.0f / static_cast<float>(file->fdAddrSize);
    char rate[32];
    {
        std::lock_guard<std::mutex> lock(progressMutex);
        const uint32_t elapsed = now - lastProgress.timeMs;
        // A rate needs an earlier sample less than 600 ms old and a position that has moved on;
        // otherwise dashes are shown. Bytes per millisecond equal kB/s: 500000 bytes in 500 ms is
        // 1000.
        if (elapsed < 600 && elapsed != 0 && lastProgress.pos != 0 && pos != 0 && lastProgress.timeMs != 0 &&
            now != 0 && pos > lastProgress.pos) {
            std::snprintf(rate, sizeof rate, "%lu\tkB/s", static_cast<unsigned long>((pos - lastProgress.pos) / elapsed));
        } else {
            std::snprintf(rate, sizeof rate, "--\tkB/s");
        }
        lastProgress = {pos, now};
    }
    ULKA_STATUS("\033[0;32m[Complete rate : %0.1f%%] (%s\t recv:\t%d packs\t loss:\t%d packs) \033[0m",
                static_cast<double>(complete), rate, static_cast<int>(received), static_cast<int>(loss));
}

// Takes over its argument and deletes it once the values are copied. t_insideMgr covers the run,
// so a callback made from here can delete the manager, and leaveFrame is the last use of mgr.
void *FileMgrImpl::fileListMonitorTask(void *arg) {
    ULKA_STATUS("ULKA download monitor task created.");
    auto *run = static_cast<MonitorArg *>(arg);
    if (run == nullptr || run->mgr == nullptr) {
        ULKA_ERROR("task run failed because of the invalid FileMgrImpl ptr. Please recheck this task params.");
        return nullptr;
    }
    FileMgrImpl *mgr = run->mgr;
    const uint32_t generation = run->generation;
    delete run;
    FileMgrImpl *outer = t_insideMgr;
    t_insideMgr = mgr;
    mgr->runListMonitor(generation);
    t_insideMgr = outer;
    mgr->leaveFrame(true);
    return nullptr;
}

void FileMgrImpl::runListMonitor(uint32_t generation) {
    DownloadListHandler *h = fileListHandler;
    // Restarts the silence clock, so a thread that was slow to begin does not count that delay
    // against the camera.
    if (listTaskCurrent(generation)) h->updateTimeMs = nowMs();
    while (!stopping && listTaskCurrent(generation)) {
        const uint32_t now = nowMs();
        const uint32_t last = h->updateTimeMs;
        if (now - last >= kListSilenceMs) {
            ULKA_STATUS("curTimeMs:%u refreshTimeMs:%u", now, last);
            ULKA_ERROR("downloadMonitorTask timeout!! device type : %d index: %d", type, index);
            endListTaskOnTimeout(generation);
        }
        // After a timeout the task is no longer current, so the monitor leaves without another
        // sleep.
        if (!listTaskCurrent(generation)) break;
        UlkaOsal_TaskSleepMs(kMonitorPollMs);
    }
}

// Follows the same steps as the list monitor: own the argument, mark the thread, run, unmark,
// leave.
void *FileMgrImpl::fileDataMonitorTask(void *arg) {
    ULKA_STATUS("ULKA download filedata monitor task created.");
    auto *run = static_cast<MonitorArg *>(arg);
    if (run == nullptr || run->mgr == nullptr) {
        ULKA_ERROR("task run failed because of the invalid FileMgrImpl ptr. Please recheck this task params.");
        return nullptr;
    }
    FileMgrImpl *mgr = run->mgr;
    const uint32_t generation = run->generation;
    delete run;
    FileMgrImpl *outer = t_insideMgr;
    t_insideMgr = mgr;
    mgr->runFileMonitor(generation);
    t_insideMgr = outer;
    mgr->leaveFrame(true);
    return nullptr;
}

// Watches for silence and, every 500 ms, prints the progress and acknowledges what has arrived. A
// stop or a newer generation ends the loop.
void FileMgrImpl::runFileMonitor(uint32_t generation) {
    DownloadDataHandler *h = fileDataHandler;
    if (fileTaskCurrent(generation)) h->updateTimeMs = nowMs();
    uint32_t lastReport = nowMs();
    while (!stopping && fileTaskCurrent(generation)) {
        const uint32_t now = nowMs();
        const uint32_t last = h->updateTimeMs;
        if (now - last >= kFileSilenceMs) {
            ULKA_STATUS("curTimeMs:%d refreshTimeMs:%d", static_cast<int>(now), static_cast<int>(last));
            ULKA_ERROR("downloadMonitorTask timeout!! device type : %d index: %d", type, index);
            PendingFileResult done{};
            {
                std::lock_guard<std::mutex> lock(fileTaskMutex);
                // Checked again under the lock: the last message may have ended the task while
                // this thread waited for it, and then nothing is delivered here.
                if (fileGeneration == generation && h->downloadState == RECVING_FILE_DATA && fileTaskOpen) {
                    endFileTask(ULKA_STAT_ERR, true);
                    done = pendingFileResult;
                    pendingFileResult = {};
                }
            }
            if (done.cb != nullptr) done.cb(ULKA_STAT_ERR, done.userData);
        }
        if (now - lastReport >= kProgressPeriodMs) {
            std::lock_guard<std::mutex> lock(fileTaskMutex);
            // Fails after the timeout above, so no acknowledgement follows the abort.
            if (fileGeneration == generation && h->downloadState == RECVING_FILE_DATA && fileTaskOpen) {
                printFileDownloadStatus();
                SendMissedAckPack(KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_FILE);
            }
            lastReport = now;
        }
        if (!fileTaskCurrent(generation)) break;
        UlkaOsal_TaskSleepMs(kMonitorPollMs);
    }
    // One closing report. Closing the file keeps its position and size, so the figures can still
    // be read.
    std::lock_guard<std::mutex> lock(fileTaskMutex);
    printFileDownloadStatus();
}

}  // namespace ULKA
}  // namespace KRO
