// The camera's general transfer protocol behind FileMgr: requests, acknowledgements and aborts
// on {0x00, 0x26} over the USB ACM link; list and file data on {0x00, 0x27} through a USB bulk
// channel, V1 frames back to back, one transfer message each.
#ifndef ULKA_FILE_MGR_IMPL_H
#define ULKA_FILE_MGR_IMPL_H

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "link/linker.h"
#include "link/platform_tables.h"
#include "payload/internal/download_buffer.h"
#include "payload/file_mgr.h"
#include "payload/media_file.h"

namespace KRO {
namespace ULKA {

// Transfer message header, 10 bytes, little-endian.
constexpr uint32_t kTransferHeaderLen = 10;
constexpr uint8_t kTransferHeaderByte0 = 0x4A;  // header length 10, version 1
constexpr uint16_t kTransferSessionId = 999;
constexpr uint32_t kTransferMaxMsgLen = 1024;
// The first file message carries this descriptor before the file's bytes.
constexpr uint32_t kFileDataRespLen = 13;

enum KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE {
    KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_REQ = 0,
    KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_DATA = 1,
    KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_ACK = 2,
    KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_PUSH = 3,
    KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_ABORT = 4,
    KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_DEL = 5,
    KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_PAUSE = 6,
    KRO_GENERAL_DOWNLOAD_FILE_FUNC_TYPE_RESUME = 7,
};

enum KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE {
    KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_LIST = 0,
    KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_FILE = 1,
    KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_STREAM = 2,
    KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE_MULTI_STREAM = 3,
};

enum KRO_DOWNLOAD_FILE_LIST_TYPE {
    KRO_MEDIA = 0,
    KRO_THUMBNAIL = 1,
    KRO_SCREENNAIL = 2,
    KRO_VIDEO_CLIP = 3,
    KRO_LOG = 12,
    KRO_MEDIA_GROUP = 13,
    KRO_BREM_WIDGET = 14,
};

// One transfer message as received or sent, the header's bit fields taken apart.
struct TransferMsg {
    uint8_t headerLength;
    uint8_t version;
    uint8_t funcId;
    uint8_t taskId;
    uint16_t msgLength;
    uint8_t msgFlag;
    uint16_t sessionId;
    uint32_t seq;
    const uint8_t *bytes;  // the whole message, msgLength bytes, header included
};

// Reads the header of `len` received bytes; false when they cannot hold the message their
// header announces (shorter than the header, or than msg_length).
bool parseTransferMsg(const uint8_t *data, uint32_t len, TransferMsg *msg);
// Writes header + body into out (kTransferMaxMsgLen bytes); the message's length.
uint32_t buildTransferMsg(uint8_t funcId, uint8_t taskId, uint8_t msgFlag, const uint8_t *body, uint32_t bodyLen,
                          uint8_t *out);

enum DownloadStateEnum {
    DOWNLOAD_IDLE = 0,
    RECVING_FILE_LIST = 1,
    RECVING_FILE_DATA = 2,
    MAX_INDEX_CNT = 3,
};

struct DownloadListHandler {
    CommonDataRangeHandler *range_handler_;
    DownloadBufferQueue *download_buffer_;
    FileMgr::FileListReqCBType reqCB;
    void *reqCBUserData;
    std::atomic<int> downloadState;
    std::atomic<uint32_t> updateTimeMs;
};

struct DownloadDataHandler {
    CommonDataRangeHandler *range_handler_;
    MmapFileBuffer *mmap_file_buffer_;
    FileMgr::FileDataReqCBType reqCB;
    void *reqCBUserData;
    std::atomic<uint32_t> updateTimeMs;
    std::string downloadPath;
    std::atomic<int> downloadState;
    std::atomic<int> curTargetFileIndex;
};

class FileMgrImpl {
public:
    enum FileNameRule { ORIGIN_RULE = 0, R11_RULE = 1, UNKNOWN_RULE = 2 };
    enum ParsingFileListStateEnum {
        PARSING_TOTAL_HEADER = 0,
        PARSING_DATA_HEADER = 1,
        PARSING_FILEINFO = 2,
        PARSING_FILEDATA = 2,
        PARSE_FINISH = 3,
    };
    struct ConsumeDataBuffer {
        uint8_t data[1024];
        uint16_t index;  // bytes copied
    };

    static constexpr uint64_t kDefaultMaxFileSize = 0x80000000ull;  // 2 GiB

    explicit FileMgrImpl(Linker *linker);
    // Waits for the monitors it started (detached ones too) and for a bulk frame being handled.
    ~FileMgrImpl();
    // Ends a heap-made manager (what ~FileMgr calls). Inside one of the manager's own callbacks
    // nothing waits: starts are refused from then on, no callback follows, and the manager is
    // freed by whichever of its threads is the last to leave it.
    void release();
    // Monitor routines still running, detached ones included.
    int liveMonitors() const;
    FileMgrImpl(const FileMgrImpl &) = delete;
    FileMgrImpl &operator=(const FileMgrImpl &) = delete;

    void setTargetDevice(E_ULKACommandDeiveType type, uint8_t index);
    FileNameRule getNameRule();
    void setNameRule(FileNameRule rule) { nameRule = rule; }

    ErrorCode::ErrorCodeType startReqFileList(E_ULKACommandDeiveType type, uint8_t index, FileMgr::FileListReqCBType cb,
                                              void *userData);
    ErrorCode::ErrorCodeType startReqFileData(E_ULKACommandDeiveType type, uint8_t index, int fileIndex,
                                              std::string localPath, FileMgr::FileDataReqCBType cb,
                                              void *userData);

    ErrorCode::ErrorCodeType SendReqFileListPack();
    ErrorCode::ErrorCodeType SendReqFileDataPack(int fileIndex);
    ErrorCode::ErrorCodeType SendACKPack(KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE task, const uint8_t *ack, uint32_t ackLen);
    ErrorCode::ErrorCodeType SendMissedAckPack(KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE task);
    ErrorCode::ErrorCodeType SendAbortPack(KRO_GENERAL_DOWNLOAD_FILE_TASK_TYPE task);

    // With fileLock, a run of file messages shares one hold of fileTaskMutex: it is taken by the
    // first and released before any other message and before any callback.
    void HandlePushPack(const uint8_t *message, uint32_t len, std::unique_lock<std::mutex> *fileLock = nullptr);
    void OnReceiveDataPack(const TransferMsg &msg, std::unique_lock<std::mutex> *fileLock = nullptr);
    void OnReceiveUrgePack(const TransferMsg &msg);
    void OnReceiveAbortPack(const TransferMsg &msg);
    void fileListRawDataCB(const TransferMsg &msg);
    void fileDataRawDataCB(const TransferMsg &msg, std::unique_lock<std::mutex> *fileLock = nullptr);
    // Writes a file message into the output; false when the task cannot go on.
    bool parseFileData(const TransferMsg &msg);
    void printFileDownloadStatus();

    FilePackage parseFileList(std::list<KRODataPointer> fullDataList);
    ConsumeDataBuffer ConsumeChunk(KRODataPointer chunk, uint32_t &offset, uint32_t size);
    std::string GetFileName(const MediaFile &file) const;
    std::string GetFileCameraType(int fileIndex) const;
    std::string GetSuffixByFileType(MediaFileType type) const;

    static void *fileListMonitorTask(void *arg);
    static void *fileDataMonitorTask(void *arg);
    static E_UlkaStat downloadFileAckCB(T_CmdHandle *handle, const T_CmdInfo *info, const uint8_t *data,
                                        void *userData);
    // The registered bulk handler: hands the frame to the manager that holds the registration.
    static E_UlkaStat dispatchBulkFrame(T_CmdHandle *handle, const T_CmdInfo *info, const uint8_t *data,
                                        void *userData);

    void setMaxFileSize(uint64_t bytes) { maxFileSize = bytes; }
    uint64_t getMaxFileSize() const { return maxFileSize; }

    DownloadListHandler *fileListHandler;
    DownloadDataHandler *fileDataHandler;
    Linker *linker;
    E_ULKACommandDeiveType type;
    uint8_t index;
    FileNameRule nameRule;
    T_UlkaTaskHandle reqFileListHandle;
    T_UlkaTaskHandle reqFileDataHandle;
    uint8_t localSenderId;
    const char *unsupportFileName = ".???";
    const char *unsupportFileCameraType = "???";

private:
    void sendTo(T_CmdInfo &info, uint32_t len, uint8_t needAck) const;
    // Ends the file task once; the winner of the busy-to-idle step reports.
    void endFileTask(E_UlkaStat result, bool timedOut);
    void endListTaskOnTimeout(uint32_t generation);
    struct MonitorArg {
        FileMgrImpl *mgr;
        uint32_t generation;  // of the task the monitor watches
    };
    bool startMonitor(T_UlkaTaskHandle &handle, T_UlkaTaskFunc routine, uint32_t generation);
    void joinMonitor(T_UlkaTaskHandle &task);
    void runListMonitor(uint32_t generation);
    void runFileMonitor(uint32_t generation);
    bool listTaskCurrent(uint32_t generation) const;
    bool fileTaskCurrent(uint32_t generation) const;
    // A thread that runs code of this manager from outside (a monitor, a bulk frame) counts itself
    // in and out; the last one out of a released manager frees it.
    void leaveFrame(bool monitor);
    // Gives up the bulk frames; waits for a frame being handled on another thread.
    void unbindBulkFrames();
    bool finishFile(bool complete);
    bool busy() const;

    struct PendingFileResult {
        FileMgr::FileDataReqCBType cb;
        void *userData;
        E_UlkaStat result;
    };

    std::atomic<uint64_t> maxFileSize{kDefaultMaxFileSize};
    // What an ended file task reports once its lock is released (under fileTaskMutex).
    PendingFileResult pendingFileResult{};
    // Message handling of a file task and its end never overlap.
    std::mutex fileTaskMutex;
    // Whether file messages still belong to the running task (under fileTaskMutex).
    bool fileTaskOpen = false;
    bool fileTaskStarted = false;  // its first message (seq 0) arrived
    // File messages of one hold of a bulk frame came in one read: the arrival time is read from
    // the clock once per hold and stamps each of them (under fileTaskMutex).
    uint32_t holdArrivalMs = 0;
    bool holdArrivalRead = false;
    std::string tempPath;
    std::mutex listTaskMutex;
    // Every start opens a new generation of its task; a monitor of an older one ends.
    std::atomic<uint32_t> listGeneration{0};
    std::atomic<uint32_t> fileGeneration{0};
    // Set once the manager is released: no start, no callback, no further bulk message.
    std::atomic<bool> stopping{false};
    // Under the process-wide registry lock.
    int frames = 0;            // threads inside: running monitors and a bulk frame being handled
    int monitors = 0;          // of them, monitor routines
    bool freeWhenLeft = false;  // released inside a frame: the last to leave frees the manager
    std::vector<T_UlkaTaskHandle> strayMonitors;  // monitors that outlived a bounded join
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FILE_MGR_IMPL_H
