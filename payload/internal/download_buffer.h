// Building blocks of the media download: a window that keeps received blocks by sequence number
// and hands them back in order, a tracker of the sequence numbers still missing, and the output
// file mapped into memory.
#ifndef ULKA_DOWNLOAD_BUFFER_H
#define ULKA_DOWNLOAD_BUFFER_H

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace KRO {
namespace ULKA {

typedef struct KRODataPointer {
    void *data;  // heap copy of one block; null marks an empty slot
    int length;
} DataPointer;

class DownloadBufferQueue {
public:
    enum InsertRetType {
        INSERT_SUCCESS = 0,
        INSERT_SUCCESS_FULL = 1,
        INSERT_FAIL_INVALID_PARAM = 2,
        INSERT_FAIL_MEMORY_USED = 3,
        INSERT_FAIL_OUT_OF_RANGE = 4,
        INSERT_FAIL_UNKOWN = 5,
    };

    DownloadBufferQueue() = default;
    virtual ~DownloadBufferQueue();
    DownloadBufferQueue(const DownloadBufferQueue &) = delete;
    DownloadBufferQueue &operator=(const DownloadBufferQueue &) = delete;

    // Frees the old slot array (call Clear first for its blocks) and opens a window of `size`
    // slots from `start_index`.
    bool InitBufferQueue(int size, int start_index);
    InsertRetType InsertBlock(const uint8_t *data, uint32_t length, int index, bool replace);
    bool FindBlockByIndex(int index);
    int GetConfirmSeq() const { return m_expect_index - 1; }
    int GetBufMaxSeq() const { return m_buf_max_index; }
    int GetSize() const { return m_size; }
    // The head block, now the caller's; {null, 0} when the head slot is empty.
    KRODataPointer DequeueBuffer();
    // Blocks in sequence order up to the first gap.
    std::list<KRODataPointer> DequeueAllBuffer();
    void Clear();
    void Dealloc();

private:
    bool inWindow(int index) const;
    int slotOf(int index) const;

    std::mutex m_mutex;
    KRODataPointer *m_queue_ptr = nullptr;
    int m_buf_max_index = -1;
    int m_expect_index = 0;
    int m_head = 0;
    int m_size = 0;
};

struct Range {
    uint32_t seq_num;
    uint32_t length;
};

// All arithmetic is unsigned 32-bit, as the sequence numbers are.
class CommonDataRangeHandler {
public:
    void AddSeqIndex(uint32_t seqNum, uint32_t confirmSeq, uint32_t bufSize);
    // True when seqNum was counted already (below the next expected one and in no missing range).
    bool IsReceived(uint32_t seqNum) const;
    std::vector<Range> &GetNoAckRanges() { return m_noAckRanges; }
    uint32_t GetLastNotReceiveSeq() const { return m_lastNotReceivedSeq; }
    void DeInit();

private:
    std::vector<Range> m_noAckRanges;
    uint32_t m_lastNotReceivedSeq = 0;
};

// The output file, written through a shared mapping. The file is created exclusively and
// never through a link, so init never writes into a file somebody else placed at the path.
class MmapFileBuffer {
public:
    MmapFileBuffer() = default;
    ~MmapFileBuffer();
    MmapFileBuffer(const MmapFileBuffer &) = delete;
    MmapFileBuffer &operator=(const MmapFileBuffer &) = delete;

    bool init(std::string path, uint64_t fileSize);
    bool deInit();
    bool InsertBlock(const uint8_t *data, uint32_t length, uint64_t pos);
    bool isMapped() const { return fdAddr != nullptr || (fd >= 0 && fdAddrSize == 0); }

    std::string currentLogFilePath;
    int fd = -1;
    char *fdAddr = nullptr;
    uint64_t fdAddrSize = 0;
    uint64_t curFilePos = 0;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_DOWNLOAD_BUFFER_H
