/*
 * Turns a list or file request into a job for one worker thread, which cuts the answer into
 * numbered transfer messages and hands them to the sink in USB frames. The request handler just
 * logs, queues and acknowledges, so requests and aborts can still arrive while a stream runs. The
 * mutex guards files, faults, log, queue and stop flag; the abort flag is atomic because the
 * sending loop reads it without the lock. Faults are applied last, to messages already built, so
 * the numbering inside them stays intact.
 */
#include "sim/media_service.h"

#include <cstring>

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

constexpr CommandKey kDownloadFile{Link::Acm, 0x00, 0x26};
constexpr uint8_t kDownloadFileAck[2] = {0x00, 0x27};
constexpr uint32_t kUsbChannelMedia = 0x142;
constexpr uint8_t kFuncReq = 0, kFuncData = 1, kFuncAbort = 4;

void put16(Bytes &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const Bytes &b, size_t at) {
    // The top byte is widened before the shift, as 0x80 or more shifted by 24 would not fit a
    // signed int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A transfer message as the camera sends it: header 0x4A, session 999, its own sequence number.
Bytes message(uint8_t task, uint32_t seq, bool last, const Bytes &body) {
    // The function sits in the low five bits of byte 1 and the task in the upper three, so file
    // data is 1 | 1 << 5 = 0x21. The length shares its field with the last-message flag: a final
    // message of 30 bytes is written as 0x101E. Lengths must stay below 4096; the builders here
    // stay well under that for file messages, at 10 + 13 + 980 = 1003.
    Bytes m(10 + body.size());
    m[0] = 0x4A;
    m[1] = static_cast<uint8_t>(kFuncData | (task << 5));
    put16(m, 2, static_cast<uint16_t>((m.size() & 0x0FFF) | (last ? 0x1000 : 0)));
    put16(m, 4, 999);
    put32(m, 6, seq);
    std::memcpy(m.data() + 10, body.data(), body.size());
    return m;
}

}  // namespace

uint32_t dosTime(int year, int month, int day, int hour, int minute, int second) {
    // Seconds are stored in steps of two, so 59 becomes 29. The year counts from 1980 in seven
    // bits. The fields are not range-checked, and a value too large would run into its neighbour.
    return static_cast<uint32_t>(second / 2) | static_cast<uint32_t>(minute) << 5 | static_cast<uint32_t>(hour) << 11 |
           static_cast<uint32_t>(day) << 16 | static_cast<uint32_t>(month) << 21 |
           static_cast<uint32_t>(year - 1980) << 25;
}

MediaService::MediaService(Aircraft &aircraft, BulkSink sink) : aircraft_(aircraft), sink_(std::move(sink)) {
    worker_ = std::thread([this] { run(); });
    aircraft_.setAnswer(kDownloadFile, [this](const Frame &f) { return onRequest(f); });
}

MediaService::~MediaService() {
    // The answer holds a plain pointer to this object, so it is taken off before anything is torn
    // down.
    aircraft_.removeAnswer(kDownloadFile);
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    // Makes a running stream return at its next message; without it the join would wait for the
    // whole file.
    abort_ = true;
    cv_.notify_all();
    worker_.join();
}

void MediaService::setFiles(std::vector<MediaEntry> files) {
    std::lock_guard<std::mutex> lock(mu_);
    files_ = std::move(files);
}

void MediaService::setFaults(const MediaFaults &faults) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_ = faults;
}

std::vector<Bytes> MediaService::messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

bool MediaService::waitForMessage(uint8_t funcId, uint8_t taskId, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        // Counts over the whole log, which is not cleared, so n includes messages that came before
        // this call.
        size_t count = 0;
        for (const Bytes &m : received_) {
            if (m.size() >= 2 && (m[1] & 0x1F) == funcId && (m[1] >> 5) == taskId) ++count;
        }
        return count >= n;
    });
}

Answer MediaService::onRequest(const Frame &frame) {
    const Bytes &m = frame.data;
    if (m.size() < 10) return std::nullopt;
    const uint8_t func = m[1] & 0x1F;
    const uint8_t task = m[1] >> 5;
    {
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back(m);
        // A file request needs 14 bytes because its index follows the ten-byte header. A request
        // for another task is logged and acknowledged but queues nothing.
        if (func == kFuncReq && (task == 0 || (task == 1 && m.size() >= 14))) {
            // Without this, an earlier abort would end the new stream before its first message.
            abort_ = false;
            jobs_.push_back({task, task == 1 ? get32(m, 10) & 0x3FFFFFFF : 0, frame.receiver});
        } else if (func == kFuncAbort) {
            abort_ = true;
        }
    }
    // Wakes both users of this condition: the worker waiting for a job and callers of
    // waitForMessage().
    cv_.notify_all();
    // Requests are acknowledged; acknowledgements and aborts are not.
    if (func == kFuncReq) return Bytes{0x00};
    return std::nullopt;
}

void MediaService::run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        // Stopping goes before queued jobs, which are dropped.
        if (stop_) return;
        Job job = jobs_.front();
        jobs_.pop_front();
        // stream() takes the same mutex, and an abort can't be recorded while it is held.
        lock.unlock();
        // Lets the acknowledgement of the request go out first, as the camera does.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stream(job);
        lock.lock();
    }
}

void MediaService::stream(const Job &job) {
    std::vector<Bytes> messages;
    MediaFaults faults;
    {
        // Messages and faults are copied in one locked step, so a later setFiles() or setFaults()
        // doesn't touch a running stream.
        std::lock_guard<std::mutex> lock(mu_);
        messages = job.task == 0 ? listMessages() : fileMessages(job.fileIndex);
        faults = faults_;
    }
    // An unknown file index sends nothing and is not counted as a stream.
    if (messages.empty()) return;
    emit(messages, job.camera, faults);
    ++streams_;
}

std::vector<Bytes> MediaService::listMessages() const {
    std::vector<Bytes> out;
    // These eight bytes open the first message alone. With no files they are the whole list, sent
    // as one message flagged last.
    Bytes body(8);
    put32(body, 0, static_cast<uint32_t>(files_.size()));
    put32(body, 4, static_cast<uint32_t>(files_.size() * 18));
    uint32_t seq = 0;
    for (const MediaEntry &f : files_) {
        Bytes entry(18);
        put32(entry, 0, f.createTime);
        put32(entry, 4, static_cast<uint32_t>(f.content.size()));
        put32(entry, 8, f.index);
        put32(entry, 12, f.attribute);
        entry[16] = f.type;
        entry[17] = static_cast<uint8_t>(f.ext.size());
        entry.insert(entry.end(), f.ext.begin(), f.ext.end());
        // Entries are never split across messages.
        if (body.size() + entry.size() > 1000) {
            out.push_back(message(0, seq++, false, body));
            body.clear();
        }
        body.insert(body.end(), entry.begin(), entry.end());
    }
    out.push_back(message(0, seq, true, body));
    return out;
}

std::vector<Bytes> MediaService::fileMessages(uint32_t fileIndex) const {
    const MediaEntry *file = nullptr;
    for (const MediaEntry &f : files_) {
        // The request carries 30 bits of the index, so the stored one is masked alike. If several
        // files match, the last one wins.
        if ((f.index & 0x3FFFFFFF) == fileIndex) file = &f;
    }
    if (file == nullptr) return {};
    std::vector<Bytes> out;
    const Bytes &c = file->content;
    Bytes desc(13);
    // The announced size includes the 13 descriptor bytes, which go in front of the first piece of
    // content.
    put32(desc, 4, static_cast<uint32_t>(c.size() + 13));
    put32(desc, 8, file->index);
    size_t pos = 0;
    uint32_t seq = 0;
    // The body runs at least once, so an empty file still yields one message with the descriptor,
    // flagged last. A file of 2000 bytes gives pieces of 980, 980 and 40.
    do {
        const size_t n = std::min<size_t>(kFileBytesPerMessage, c.size() - pos);
        Bytes body = seq == 0 ? desc : Bytes();
        body.insert(body.end(), c.begin() + static_cast<long>(pos), c.begin() + static_cast<long>(pos + n));
        pos += n;
        out.push_back(message(1, seq++, pos >= c.size(), body));
    } while (pos < c.size());
    return out;
}

void MediaService::emit(const std::vector<Bytes> &messages, uint8_t camera, const MediaFaults &faults) {
    std::vector<const Bytes *> order;
    for (size_t i = 0; i < messages.size(); ++i) {
        // Both builders number from 0 without gaps, so the position is also the sequence number.
        const uint32_t seq = static_cast<uint32_t>(i);
        if (faults.swapNext.count(seq) && i + 1 < messages.size()) {
            order.push_back(&messages[i + 1]);
            order.push_back(&messages[i]);
            // Skips the partner, which has been placed already: with 3 in the set, 4 goes out
            // before 3, and a 4 in the set has no effect.
            ++i;
            continue;
        }
        order.push_back(&messages[i]);
    }
    Bytes payload;
    uint32_t inFrame = 0;
    long sent = 0;
    auto flush = [&] {
        if (payload.empty()) return;
        Bytes frame(20);
        frame[0] = 0x55, frame[1] = 0x50, frame[2] = 0x05, frame[3] = 0x55;
        put32(frame, 4, kUsbChannelMedia);
        put32(frame, 8, 20);
        put32(frame, 12, static_cast<uint32_t>(payload.size()));
        // Runs on across streams and wraps after 65535; just the worker thread touches it.
        put16(frame, 16, usbSeq_++);
        frame.insert(frame.end(), payload.begin(), payload.end());
        sink_(frame);
        payload.clear();
        inFrame = 0;
        // Paced a little, as a camera's bulk endpoint is.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (const Bytes *m : order) {
        // An abort throws away the messages gathered for the current frame, while silence leaves
        // the loop and still flushes them.
        if (abort_) return;
        if (faults.silentAfter >= 0 && sent >= faults.silentAfter) break;
        const uint32_t seq = get32(*m, 6);
        if (faults.drop.count(seq)) continue;
        V1Fields f;
        f.sender = camera;
        f.receiver = 2;
        f.cmdSet = kDownloadFileAck[0];
        f.cmdId = kDownloadFileAck[1];
        const std::optional<Bytes> v1 = encodeV1(f, *m);
        if (!v1) continue;
        const int copies = faults.repeat.count(seq) ? 2 : 1;
        for (int k = 0; k < copies; ++k) {
            payload.insert(payload.end(), v1->begin(), v1->end());
            ++sent;
            // With 24 a frame, 50 messages go out as 24, 24 and 2. Repeated copies count as
            // messages here and for silentAfter.
            if (++inFrame >= faults.messagesPerFrame) flush();
        }
    }
    flush();
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
