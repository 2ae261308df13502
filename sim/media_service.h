// The camera's media store as the aircraft plays it: it answers list and file requests on the
// USB ACM line ({0x00, 0x26}) and streams the list and the file as transfer messages, V1 frames
// back to back inside USB multi-channel frames of channel 0x142, handed to a bulk sink (the test's
// USB table). Loss, repeats, reordering and silence are fault modes.
#ifndef ULKA_SIM_MEDIA_SERVICE_H
#define ULKA_SIM_MEDIA_SERVICE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sim/aircraft.h"

namespace KRO {
namespace ULKA {
namespace sim {

struct MediaEntry {
    uint32_t index = 0;
    uint8_t type = 0;          // 0 JPEG, 1 DNG, 2 MOV, 3 MP4, 4 PANORAMA, ...
    uint32_t createTime = 0;   // packed DOS date and time
    uint32_t attribute = 0;
    Bytes ext;                 // extension bytes after the entry
    Bytes content;             // the file; its size is listed
};

// Packs a date the way the camera lists it.
uint32_t dosTime(int year, int month, int day, int hour, int minute, int second);

struct MediaFaults {
    std::set<uint32_t> drop;       // message sequence numbers never sent
    std::set<uint32_t> repeat;     // sent twice
    std::set<uint32_t> swapNext;   // sent after the one that follows it
    long silentAfter = -1;         // stop streaming after this many messages (-1: never)
    uint32_t messagesPerFrame = 24;
};

class MediaService {
public:
    using BulkSink = std::function<void(const Bytes &usbFrame)>;

    MediaService(Aircraft &aircraft, BulkSink sink);
    ~MediaService();
    MediaService(const MediaService &) = delete;
    MediaService &operator=(const MediaService &) = delete;

    void setFiles(std::vector<MediaEntry> files);
    void setFaults(const MediaFaults &faults);
    // Transfer messages the companion computer sent, in order (requests, acknowledgements, aborts).
    std::vector<Bytes> messages() const;
    // Waits until a message with this function and task id has come `n` times.
    bool waitForMessage(uint8_t funcId, uint8_t taskId, size_t n, std::chrono::milliseconds timeout) const;
    size_t streamsSent() const { return streams_.load(); }

    static constexpr uint32_t kFileBytesPerMessage = 980;

private:
    struct Job {
        uint8_t task;        // 0 list, 1 file
        uint32_t fileIndex;  // file jobs
        uint8_t camera;      // the requested receiver, the sender of what comes back
    };

    Answer onRequest(const Frame &frame);
    void run();
    void stream(const Job &job);
    std::vector<Bytes> listMessages() const;
    std::vector<Bytes> fileMessages(uint32_t fileIndex) const;
    void emit(const std::vector<Bytes> &messages, uint8_t camera, const MediaFaults &faults);

    Aircraft &aircraft_;
    BulkSink sink_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<MediaEntry> files_;
    MediaFaults faults_;
    std::vector<Bytes> received_;
    std::deque<Job> jobs_;
    bool stop_ = false;
    std::atomic<bool> abort_{false};
    std::atomic<size_t> streams_{0};
    uint16_t usbSeq_ = 0;
    std::thread worker_;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SIM_MEDIA_SERVICE_H
