/*
 * Holds the stores behind the downloads: a ring of copied blocks addressed by sequence number, a
 * tracker of the numbers still missing, and a file written through a shared memory mapping. A list
 * download puts its messages in the ring and drains them in order once the tracker shows no gap; a
 * file download uses the tracker with the mapping. The ring locks single inserts and dequeues,
 * while its setup and clearing, the tracker and the mapping take no lock, so their callers must
 * serialise them.
 */
#include "payload/internal/download_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "link/log.h"

namespace KRO {
namespace ULKA {

DownloadBufferQueue::~DownloadBufferQueue() { Dealloc(); }

// Blocks still queued must be released with Clear first, because this frees the slot array and not
// what the slots point to. The new slots start zeroed, and a null data pointer is what marks a
// slot as empty.
bool DownloadBufferQueue::InitBufferQueue(int size, int start_index) {
    if (size <= 0) return false;
    delete[] m_queue_ptr;
    m_queue_ptr = new (std::nothrow) KRODataPointer[size]();
    if (m_queue_ptr == nullptr) {
        m_size = 0;
        return false;
    }
    m_size = size;
    m_expect_index = start_index;
    // Brings a negative start into range, since % keeps the sign in C++: with size 5, a start of
    // -3 gives -3, then 2, then slot 2.
    m_head = ((start_index % size) + size) % size;
    m_buf_max_index = start_index - 1;
    return true;
}

// The window covers m_size numbers from the next expected one: 5000 slots expecting 0 take 0 to
// 4999. The sum is made in 64 bits so that it cannot overflow near INT_MAX.
bool DownloadBufferQueue::inWindow(int index) const {
    return m_size > 0 && index >= m_expect_index &&
           static_cast<int64_t>(index) <= static_cast<int64_t>(m_expect_index) + m_size - 1;
}

// Valid only for an index that passed inWindow. With 5 slots, head 3 and expected index 10, index
// 13 lands in (3 + 13 - 10) % 5 = slot 1.
int DownloadBufferQueue::slotOf(int index) const {
    return static_cast<int>((static_cast<int64_t>(m_head) + index - m_expect_index) % m_size);
}

// Stores a copy, so the caller keeps its own buffer. The result tells a bad argument, a number
// outside the window and an occupied slot apart.
DownloadBufferQueue::InsertRetType DownloadBufferQueue::InsertBlock(const uint8_t *data, uint32_t length, int index,
                                                                    bool replace) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (length == 0 || data == nullptr || length > static_cast<uint32_t>(INT32_MAX)) return INSERT_FAIL_INVALID_PARAM;
    if (!inWindow(index)) return INSERT_FAIL_OUT_OF_RANGE;
    KRODataPointer &slot = m_queue_ptr[slotOf(index)];
    if (slot.data != nullptr) {
        if (!replace) return INSERT_FAIL_MEMORY_USED;
        std::free(slot.data);
        // Emptied before the allocation, so a failed malloc leaves a free slot instead of a
        // dangling pointer.
        slot = {nullptr, 0};
    }
    void *copy = std::malloc(length);
    if (copy == nullptr) return INSERT_FAIL_UNKOWN;
    std::memcpy(copy, data, length);
    slot = {copy, static_cast<int>(length)};
    if (index > m_buf_max_index) m_buf_max_index = index;
    // "Full" means that this block took the last number of the window; slots before it may still
    // be empty.
    return static_cast<int64_t>(index) == static_cast<int64_t>(m_expect_index) + m_size - 1 ? INSERT_SUCCESS_FULL
                                                                                          : INSERT_SUCCESS;
}

bool DownloadBufferQueue::FindBlockByIndex(int index) {
    return inWindow(index) && m_queue_ptr[slotOf(index)].data != nullptr;
}

// The block now belongs to the caller, who must free it. Delivery stops at the first gap: with 0,
// 1 and 3 stored, two calls succeed and the third returns null until 2 arrives. Each success moves
// the window up by one.
KRODataPointer DownloadBufferQueue::DequeueBuffer() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_size <= 0) return {nullptr, 0};
    KRODataPointer &slot = m_queue_ptr[m_head];
    if (slot.data == nullptr || slot.length == 0) return {nullptr, 0};
    KRODataPointer out = slot;
    slot = {nullptr, 0};
    ++m_expect_index;
    m_head = (m_head + 1) % m_size;
    return out;
}

std::list<KRODataPointer> DownloadBufferQueue::DequeueAllBuffer() {
    std::list<KRODataPointer> out;
    for (KRODataPointer block = DequeueBuffer(); block.data != nullptr; block = DequeueBuffer()) out.push_back(block);
    return out;
}

// Frees the blocks but leaves the window where it was; InitBufferQueue is what moves it.
void DownloadBufferQueue::Clear() {
    for (int i = 0; i < m_size; ++i) {
        std::free(m_queue_ptr[i].data);
        m_queue_ptr[i] = {nullptr, 0};
    }
}

// May run twice, as when an explicit call is followed by the destructor: the second finds size 0
// and a null array.
void DownloadBufferQueue::Dealloc() {
    Clear();
    delete[] m_queue_ptr;
    m_queue_ptr = nullptr;
    m_size = 0;
}

// Keeps m_lastNotReceivedSeq one above the highest number seen and records the holes below it.
// After 0, 1 and 4 the next expected number is 5 and the one hole is {2, 2}, meaning 2 and 3.
void CommonDataRangeHandler::AddSeqIndex(uint32_t seqNum, uint32_t confirmSeq, uint32_t bufSize) {
    if (seqNum > static_cast<uint32_t>(confirmSeq + bufSize)) return;
    const uint32_t last = m_lastNotReceivedSeq;
    if (seqNum == last) {
        m_lastNotReceivedSeq = last + 1;
        return;
    }
    if (seqNum > last) {
        m_noAckRanges.push_back({last, seqNum - last});
        m_lastNotReceivedSeq = seqNum + 1;
        return;
    }
    // A late number shrinks or splits the hole it falls in: 4 arriving in {2, 5} leaves {5, 2} and
    // {2, 2}. A number already received lies in no hole and changes nothing.
    for (auto it = m_noAckRanges.begin(); it != m_noAckRanges.end(); ++it) {
        const uint32_t s = it->seq_num;
        const uint32_t n = it->length;
        if (seqNum < s || seqNum > s + n - 1) continue;
        if (seqNum == s) {
            if (n <= 1) {
                m_noAckRanges.erase(it);
            } else {
                *it = {s + 1, n - 1};
            }
        } else if (seqNum == s + n - 1) {
            *it = {s, n - 1};
        } else {
            // The higher part goes in front of the lower one.
            const Range higher = {seqNum + 1, s + n - seqNum - 1};
            *it = {s, seqNum - s};
            m_noAckRanges.insert(it, higher);
        }
        // Leaves at once, because erase and insert may have invalidated the iterator.
        return;
    }
}

// Compares the distance from the start of a hole with its length, which avoids a sum that could
// wrap near the top of the range.
bool CommonDataRangeHandler::IsReceived(uint32_t seqNum) const {
    if (seqNum >= m_lastNotReceivedSeq) return false;
    for (const Range &r : m_noAckRanges) {
        if (seqNum >= r.seq_num && seqNum - r.seq_num < r.length) return false;
    }
    return true;
}

void CommonDataRangeHandler::DeInit() {
    m_noAckRanges.clear();
    m_lastNotReceivedSeq = 0;
}

MmapFileBuffer::~MmapFileBuffer() { deInit(); }

// Releases any earlier file, then creates, sizes, reserves and maps the new one. An empty file
// succeeds without a mapping.
bool MmapFileBuffer::init(std::string path, uint64_t fileSize) {
    deInit();
    currentLogFilePath = path;
    fdAddrSize = fileSize;
    curFilePos = 0;
    std::printf("Preparing File : %s\n", currentLogFilePath.c_str());
    std::fflush(stdout);
    // O_EXCL makes this fail if anything, a link included, already has the name, so the descriptor
    // belongs to a file created here.
    fd = ::open(currentLogFilePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    ULKA_STATUS("fd = %d", fd);
    if (fd < 0) return false;
    // On failure the descriptor stays open and nothing is mapped: the caller still knows which
    // file it created.
    if (fileSize > static_cast<uint64_t>(SIZE_MAX) || fileSize > static_cast<uint64_t>(INT64_MAX)) return false;
    if (::ftruncate(fd, static_cast<off_t>(fileSize)) != 0) {
        ULKA_ERROR("Cannot size %s to %llu bytes: %s", currentLogFilePath.c_str(),
                   static_cast<unsigned long long>(fileSize), std::strerror(errno));
        return false;
    }
    if (fileSize == 0) return true;  // nothing to map; the file is complete as it is
    // A page of a sparse mapping that the disk cannot back raises SIGBUS on the first write
    // into it; the space is taken now, while a full disk is still an error code.
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(fileSize));
    if (rc != 0) {
        // posix_fallocate returns its error code and does not set errno, hence rc in the message.
        ULKA_ERROR("Cannot reserve %llu bytes for %s: %s", static_cast<unsigned long long>(fileSize),
                   currentLogFilePath.c_str(), std::strerror(rc));
        return false;
    }
    void *addr = ::mmap(nullptr, static_cast<size_t>(fileSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return false;
    fdAddr = static_cast<char *>(addr);
    return true;
}

// Harmless when nothing is open. The size and the write position keep their values until the next
// init, so a progress report can still read them.
bool MmapFileBuffer::deInit() {
    if (fd < 0 && fdAddr == nullptr) return true;
    ULKA_STATUS("Deinit");
    if (fdAddr != nullptr) {
        ::munmap(fdAddr, static_cast<size_t>(fdAddrSize));
        fdAddr = nullptr;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    return true;
}

bool MmapFileBuffer::InsertBlock(const uint8_t *data, uint32_t length, uint64_t pos) {
    if (length == 0 || data == nullptr || fdAddr == nullptr) return false;
    // The position is tested first so that the subtraction cannot wrap. In a file of 100 bytes at
    // position 90, 10 bytes fit and 11 are refused.
    if (pos > fdAddrSize || length > fdAddrSize - pos) return false;
    std::memcpy(fdAddr + pos, data, length);
    return true;
}

}  // namespace ULKA
}  // namespace KRO
