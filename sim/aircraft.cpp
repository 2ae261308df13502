/*
 * Plays the aircraft's end of a serial and an ACM line over pseudo-terminals, so that a program
 * under test can talk to it. One serving thread reads bytes, assembles them into frames, has a
 * responder work out each answer and writes the queued output when it falls due. Callers on other
 * threads set faults, queue frames and wait on the logs of received and sent frames. m_mutex
 * guards that shared state, and m_changed announces its changes. While the thread runs, it alone
 * closes the lines, because it polls their descriptors without the lock. Methods ending in Locked
 * expect the caller to hold m_mutex.
 */
#include "sim/aircraft.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "sim/crc.h"
#include "sim/user_config.h"

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

// Longest sleep of the serving thread when no output is due sooner; wake cuts it short.
constexpr auto kIdlePoll = std::chrono::milliseconds(50);
// Pause before another attempt when the line took nothing or only part of the bytes.
constexpr auto kRetryWrite = std::chrono::milliseconds(1);
// Output nobody reads (the peer has the port closed and the line's buffer is full) is given up.
constexpr auto kStaleOutput = std::chrono::seconds(5);
// Bounds the table of own serial requests, as some may never be acknowledged.
constexpr size_t kOwnRequestsKept = 256;

// Indexes the per-line arrays, which have two elements, so the values of Link must be 0 and 1.
size_t idx(Link link) { return static_cast<size_t>(link); }

// Builds one log line for a frame; a serial frame whose command is not known shows --/-- in its
// place.
std::string describe(const char *dir, const Frame &f) {
    char head[160];
    if (f.link == Link::Serial) {
        char cmd[8] = "--/--";
        if (f.cmdKnown) {
            std::snprintf(cmd, sizeof cmd, "%02x/%02x", f.cmdSet, f.cmdId);
        }
        std::snprintf(head, sizeof head, "%s serial %s %s seq %u session %u%s", dir, f.ack ? "ack" : "request", cmd,
                      f.seq, f.session, f.encrypted() ? " encrypted" : "");
    } else {
        std::snprintf(head, sizeof head, "%s acm %s %02x/%02x %u>%u seq %u need-ack %u", dir,
                      f.ack ? "ack" : "request", f.cmdSet, f.cmdId, f.sender, f.receiver, f.seq, f.needAck);
    }
    std::string s = head;
    if (!f.data.empty()) {
        s += " data " + hex(f.data);
    }
    return s;
}

// Gives a session that differs from the argument and lies in 2 to 31: 2 becomes 3, 30 becomes 31,
// and 31, 0 and 1 become 2.
uint8_t otherSession(uint8_t session) { return session >= 2 && session < 31 ? session + 1 : 2; }

}  // namespace

FramePredicate requestOf(const CommandKey &key) {
    return [key](const Frame &f) { return f.isRequest(key.link, key.cmdSet, key.cmdId); };
}

FramePredicate anyFrameOn(Link link) {
    return [link](const Frame &f) { return f.link == link; };
}

Aircraft::Aircraft() : Aircraft(Options{}) {}

Aircraft::Aircraft(Options options)
    : m_options(std::move(options)), m_model(m_options.model), m_epoch(Clock::now()) {
    installDefaults();
}

// A std::thread destroyed while still joinable ends the process, so the thread is joined first.
Aircraft::~Aircraft() { stop(); }

// Opens the lines and the wake-up descriptor, then starts the serving thread. Returns true at once
// if a thread was started and stop has not been called since. On failure nothing stays open and no
// thread runs.
bool Aircraft::start(std::string *error) {
    if (m_thread.joinable()) {
        return true;
    }
    std::string why;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        for (Link link : {Link::Serial, Link::Acm}) {
            if (link == Link::Acm && !m_options.acm) {
                m_path[idx(link)].clear();
                continue;
            }
            PtyPair &pty = m_pty[idx(link)];
            if (!pty.open()) {
                why = pty.error();
                break;
            }
            m_path[idx(link)] = pty.slavePath();
            m_open[idx(link)] = true;
        }
        if (why.empty()) {
            m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (m_wakeFd.load() < 0) {
                why = "eventfd failed";
            }
        }
        // The serial line may be open already when the ACM line or the eventfd fails.
        if (!why.empty()) {
            closeLinkLocked(Link::Serial);
            closeLinkLocked(Link::Acm);
        }
    }
    if (!why.empty()) {
        if (error) {
            *error = why;
        }
        return false;
    }
    // Both flags are set before the thread exists: stop leaves m_stop true, and run would return
    // at once on seeing it.
    m_stop = false;
    m_running = true;
    m_thread = std::thread(&Aircraft::run, this);
    return true;
}

// The order matters: m_stop is set before the wake-up so that the woken thread sees it, and the
// lines are closed only after the join, when nobody polls them. A second call, or one without
// start, finds nothing to join or close. It must not be called from a responder or the log
// callback on the serving thread, which would then join itself.
void Aircraft::stop() {
    if (m_thread.joinable()) {
        m_stop = true;
        wake();
        m_thread.join();
    }
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        closeLinkLocked(Link::Serial);
        closeLinkLocked(Link::Acm);
        m_out.clear();
        m_running = false;
    }
    // Taking the descriptor out with exchange means that one call alone closes it.
    const int wakeFd = m_wakeFd.exchange(-1);
    if (wakeFd >= 0) {
        close(wakeFd);
    }
    m_changed.notify_all();
    emitNotes();
}

bool Aircraft::running() const { return m_running.load(); }

std::string Aircraft::serialPath() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_path[idx(Link::Serial)];
}

std::string Aircraft::acmPath() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_path[idx(Link::Acm)];
}

// Must be called without m_mutex, since both path getters lock it. The ACM port is empty when that
// line is switched off.
bool Aircraft::writeUserConfig(const std::string &dir, std::string *writtenPath, std::string *error) const {
    UserConfig cfg;
    cfg.device = serialPath();
    cfg.baudrate = m_options.baudrate;
    cfg.acmPort = acmPath();
    return sim::writeUserConfig(dir, cfg, writtenPath, error);
}

Model Aircraft::model() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_model;
}

void Aircraft::setModel(const Model &model) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_model = model;
}

AircraftState Aircraft::state() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_state;
}

uint8_t Aircraft::programId() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_programId;
}

// Forgetting the command's track restarts the counts that dropFirst and answerFromTry are compared
// with.
void Aircraft::setFaults(const CommandKey &key, const Faults &faults) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_faults[key] = faults;
    m_tracks.erase(key);
}

void Aircraft::clearFaults() {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_faults.clear();
    m_tracks.clear();
    m_linkFaults = {};
    m_silent = false;
}

void Aircraft::setSilent(bool silent) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_silent = silent;
}

void Aircraft::setLinkFaults(Link link, const LinkFaults &faults) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_linkFaults[idx(link)] = faults;
}

// Returns true once the line is closed, and false if it was not open or the thread did not close
// it within a second. Called from a responder it would wait out that second, because the thread
// that has to close the line is the one waiting.
bool Aircraft::hangUp(Link link) {
    std::unique_lock<std::mutex> lk(m_mutex);
    if (!m_open[idx(link)]) {
        return false;
    }
    if (!m_running) {
        closeLinkLocked(link);
        return true;
    }
    // The serving thread may be polling the descriptor; it closes the line itself.
    m_hangUpWanted[idx(link)] = true;
    lk.unlock();
    wake();
    lk.lock();
    return m_changed.wait_for(lk, std::chrono::seconds(1), [&] { return !m_open[idx(link)]; });
}

bool Aircraft::linkOpen(Link link) const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_open[idx(link)];
}

std::vector<Frame> Aircraft::received() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_received;
}

std::vector<Frame> Aircraft::sent() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_sent;
}

// The waiting methods search these logs from the start, so clearing them keeps earlier frames from
// satisfying a later wait. Tracks and faults stay as they are.
void Aircraft::clearLog() {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_received.clear();
    m_sent.clear();
    m_rejected = {{0, 0}};
}

size_t Aircraft::rejected(Link link) const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_rejected[idx(link)];
}

// Runs pred with m_mutex held, so a predicate must not call the methods of this object that lock
// it.
std::vector<Frame> Aircraft::matchingLocked(const std::vector<Frame> &log, const FramePredicate &pred) const {
    std::vector<Frame> out;
    for (const Frame &f : log) {
        if (pred(f)) {
            out.push_back(f);
        }
    }
    return out;
}

// A matching frame that was already in the log before the call counts too, and the oldest match is
// returned.
std::optional<Frame> Aircraft::waitFor(const FramePredicate &pred, std::chrono::milliseconds timeout) const {
    std::vector<Frame> found = waitForCount(pred, 1, timeout);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

// Searches the whole log again at each change. After a time-out the result holds the matches so
// far, fewer than n; it can also hold more than n, so callers check its size.
std::vector<Frame> Aircraft::waitForCount(const FramePredicate &pred, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_mutex);
    std::vector<Frame> found;
    m_changed.wait_until(lk, Clock::now() + timeout, [&] {
        found = matchingLocked(m_received, pred);
        return found.size() >= n;
    });
    return found;
}

// Waits until everything written to the line before this call has been read and handled. It writes
// a marker request as the peer would and waits for it in the received log; since one thread
// handles frames in order, those ahead of it are done by then. Their answers may still be queued.
// The marker itself stays in the log.
bool Aircraft::settle(Link link, std::chrono::milliseconds timeout) {
    static constexpr uint8_t kMarkSet = 0xFF, kMarkId = 0xFE;
    static std::atomic<uint16_t> s_marks{0};
    // Numbers run from 0xF000 to 0xFFFF and then repeat, so mark 4097 gets 0xF001. This keeps a
    // marker apart from those of recent calls.
    const uint16_t seq = static_cast<uint16_t>(0xF000u | (s_marks.fetch_add(1) & 0x0FFFu));
    std::optional<Bytes> mark;
    if (link == Link::Serial) {
        SdkFields f;
        f.seq = seq;
        f.cmdSet = kMarkSet;
        f.cmdId = kMarkId;
        mark = encodeSdk(f, Bytes{});
    } else {
        V1Fields f;
        // handleFrame takes the sender of an ACM request as the program's id, so the marker
        // repeats the current id to leave it unchanged.
        f.sender = programId();
        f.receiver = 0;
        f.seq = seq;
        f.cmdSet = kMarkSet;
        f.cmdId = kMarkId;
        mark = encodeV1(f, Bytes{});
    }
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        if (!m_open[idx(link)] || !mark) {
            return false;
        }
    }
    // Not under the lock: the serving thread must keep reading while the marker goes in.
    if (!m_pty[idx(link)].writeAsPeer(mark->data(), mark->size())) {
        return false;
    }
    return waitFor(
               [&](const Frame &f) {
                   return f.link == link && !f.ack && f.cmdSet == kMarkSet && f.cmdId == kMarkId && f.seq == seq;
               },
               timeout)
        .has_value();
}

// Works like waitForCount on the sent log, which a frame enters only when its last byte has been
// written.
std::vector<Frame> Aircraft::sentWaitForCount(const FramePredicate &pred, size_t n,
                                              std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_mutex);
    std::vector<Frame> found;
    m_changed.wait_until(lk, Clock::now() + timeout, [&] {
        found = matchingLocked(m_sent, pred);
        return found.size() >= n;
    });
    return found;
}

// Queues a request on the serial line and returns its sequence number, or nullopt if the line is
// closed or the data cannot be encoded. On return the frame may not have been written yet.
std::optional<uint16_t> Aircraft::sendSdk(uint8_t cmdSet, uint8_t cmdId, const Bytes &data, uint8_t session) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (!m_open[idx(Link::Serial)]) {
        return std::nullopt;
    }
    SdkFields fields;
    fields.session = session;
    fields.seq = static_cast<uint16_t>(m_seq[idx(Link::Serial)] + 1);
    fields.cmdSet = cmdSet;
    fields.cmdId = cmdId;
    std::optional<Bytes> bytes = encodeSdk(fields, data);
    if (!bytes) {
        return std::nullopt;
    }
    // Stored only after encoding succeeded, so a refused request uses up no number. The 16-bit
    // counter goes from 65535 to 0.
    m_seq[idx(Link::Serial)] = fields.seq;
    if (session != 0) {
        // One entry gives way once 256 are kept, so requests without an ack cannot grow the table
        // without limit.
        if (m_ownSdkRequests.size() >= kOwnRequestsKept) {
            m_ownSdkRequests.erase(m_ownSdkRequests.begin());
        }
        // Serial acks are matched to their command by sequence number; handleFrame looks it up
        // here.
        m_ownSdkRequests[fields.seq] = CommandKey{Link::Serial, cmdSet, cmdId};
    }
    Frame f = *decodeSdk(bytes->data(), bytes->size());
    enqueueLocked(Link::Serial, std::move(f), Clock::now());
    // Without this the thread could sleep up to 50 ms before it sees the new item.
    wake();
    return fields.seq;
}

// Works like sendSdk with the ACM line's own counter. Nothing is remembered for the ack, because
// an ACM ack names its command itself.
std::optional<uint16_t> Aircraft::sendV1(uint8_t sender, uint8_t receiver, uint8_t cmdSet, uint8_t cmdId,
                                         const Bytes &data, uint8_t needAck) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (!m_open[idx(Link::Acm)]) {
        return std::nullopt;
    }
    V1Fields fields;
    fields.sender = sender;
    fields.receiver = receiver;
    fields.seq = static_cast<uint16_t>(m_seq[idx(Link::Acm)] + 1);
    fields.needAck = needAck;
    fields.cmdSet = cmdSet;
    fields.cmdId = cmdId;
    std::optional<Bytes> bytes = encodeV1(fields, data);
    if (!bytes) {
        return std::nullopt;
    }
    m_seq[idx(Link::Acm)] = fields.seq;
    Frame f = *decodeV1(bytes->data(), bytes->size());
    enqueueLocked(Link::Acm, std::move(f), Clock::now());
    wake();
    return fields.seq;
}

// Sends the bytes as given, valid frame or not, and leaves the sequence counters alone. Bytes that
// do not decode are still logged as sent, with the command marked unknown.
bool Aircraft::sendRaw(Link link, const Bytes &bytes) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (!m_open[idx(link)] || bytes.empty()) {
        return false;
    }
    std::optional<Frame> decoded = decode(link, bytes);
    Frame f;
    if (decoded) {
        f = std::move(*decoded);
    } else {
        f.link = link;
        f.bytes = bytes;
        f.cmdKnown = false;
    }
    enqueueLocked(link, std::move(f), Clock::now());
    wake();
    return true;
}

// Adds to the eventfd's counter, which stays readable until run drains it, so a wake-up just
// before ppoll is not lost. Uses no lock and can be called with or without m_mutex.
void Aircraft::wake() {
    const int fd = m_wakeFd.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        ssize_t n = write(fd, &one, sizeof one);
        (void)n;  // a full counter already wakes the thread
    }
}

// Time since this object was built, so 12345 ms gives [12.345].
std::string Aircraft::stamp(Clock::time_point t) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - m_epoch).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%lld.%03lld] ", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return buf;
}

// Only queues the line, as the log callback must not run under m_mutex: it could call back into
// this object and deadlock.
void Aircraft::noteLocked(std::string line) {
    if (m_options.log) {
        m_notes.push_back(stamp(Clock::now()) + line);
    }
}

// Swaps the queue out under the lock and calls the callback after releasing it. Without a callback
// the queue stays empty, so the loop never calls an empty function.
void Aircraft::emitNotes() {
    std::vector<std::string> notes;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        notes.swap(m_notes);
    }
    for (const std::string &n : notes) {
        m_options.log(n);
    }
}

// While the serving thread runs, only that thread may call this. Queued output for the line is
// discarded, a pending hang-up request counts as done, and hangUp is woken. The path is kept, so
// serialPath and acmPath still return it.
void Aircraft::closeLinkLocked(Link link) {
    const size_t l = idx(link);
    if (m_open[l]) {
        noteLocked(std::string("line closed: ") + linkName(link));
    }
    m_pty[l].close();
    m_open[l] = false;
    m_hangUpWanted[l] = false;
    for (auto it = m_out.begin(); it != m_out.end();) {
        it = it->link == link ? m_out.erase(it) : std::next(it);
    }
    m_changed.notify_all();
}

// Queues a frame behind the line's current noise bytes. Faults set later do not touch items
// already queued. On a closed line the frame is dropped, which happens when the line goes down
// while an answer is being made.
void Aircraft::enqueueLocked(Link link, Frame frame, Clock::time_point due) {
    if (!m_open[idx(link)]) {
        return;
    }
    const LinkFaults &lf = m_linkFaults[idx(link)];
    OutItem item;
    item.due = due;
    // The stale limit counts from the due time, so an answer delayed on purpose for longer than
    // five seconds is not given up at its first failed write.
    item.queued = due;
    item.order = ++m_outOrder;
    item.link = link;
    item.bytes = lf.noise;
    item.frameStart = lf.noise.size();
    item.bytes.insert(item.bytes.end(), frame.bytes.begin(), frame.bytes.end());
    item.gap = lf.byteGap;
    item.frame = std::move(frame);
    m_out.push_back(std::move(item));
}

// Returns microseconds until the next queued item is due, from 0 to 50000: an empty queue gives
// 50000, an item due in 3 ms gives 3000.
int Aircraft::waitUsLocked(Clock::time_point now) const {
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(kIdlePoll);
    for (const OutItem &it : m_out) {
        if (it.due <= now) {
            return 0;
        }
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(it.due - now));
    }
    return static_cast<int>(wait.count());
}

// Writes what is due on each open line, one item at a time, until nothing is due or the line takes
// no more.
void Aircraft::flushLocked(Clock::time_point now) {
    for (Link link : {Link::Serial, Link::Acm}) {
        if (!m_open[idx(link)]) {
            continue;
        }
        const int fd = m_pty[idx(link)].master();
        for (;;) {
            // A frame going out byte by byte holds the line until its last byte.
            auto pick = m_out.end();
            for (auto it = m_out.begin(); it != m_out.end(); ++it) {
                if (it->link == link && it->started) {
                    pick = it;
                    break;
                }
            }
            // Otherwise the earliest due item goes first, and items due at the same moment go in
            // the order they were queued.
            if (pick == m_out.end()) {
                for (auto it = m_out.begin(); it != m_out.end(); ++it) {
                    if (it->link != link || it->due > now) {
                        continue;
                    }
                    if (pick == m_out.end() || it->due < pick->due ||
                        (it->due == pick->due && it->order < pick->order)) {
                        pick = it;
                    }
                }
            }
            // A started item whose next byte is not due yet ends the round here, so no other frame
            // gets in between its bytes.
            if (pick == m_out.end() || pick->due > now) {
                break;
            }
            // With a gap set, one byte goes out per write; otherwise all that remains is offered
            // at once.
            const size_t want = pick->gap.count() > 0 ? 1 : pick->bytes.size() - pick->pos;
            const ssize_t n = write(fd, pick->bytes.data() + pick->pos, want);
            if (n < 0) {
                if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && now - pick->queued < kStaleOutput) {
                    pick->due = now + kRetryWrite;
                    // An item that has put nothing on the line gives up its claim, so another due
                    // item may go before it. One that is partly out keeps the line.
                    pick->started = pick->pos > 0;
                    break;
                }
                noteLocked(std::string("!! output dropped on ") + linkName(link) + ": " + std::strerror(errno));
                m_out.erase(pick);
                continue;
            }
            const Clock::time_point written = Clock::now();
            // True for the write that carries the frame's first byte past the noise. With 3 noise
            // bytes sent singly, the write from position 2 to 3 does not count and the one from 3
            // to 4 does.
            if (pick->pos <= pick->frameStart && pick->pos + static_cast<size_t>(n) > pick->frameStart) {
                pick->frame.firstByteAt = written;
            }
            pick->pos += static_cast<size_t>(n);
            if (pick->pos >= pick->bytes.size()) {
                Frame f = std::move(pick->frame);
                f.at = written;
                noteLocked(describe("->", f));
                m_sent.push_back(std::move(f));
                m_out.erase(pick);
                m_changed.notify_all();
                continue;
            }
            pick->started = true;
            // The gap counts from the write itself, so a late thread never sends bytes closer.
            pick->due = pick->gap.count() > 0 ? written + pick->gap : now + kRetryWrite;
            break;
        }
    }
}

// Each turn closes lines on request, sleeps until input, a wake-up or due output, then reads,
// answers and writes. Writing comes after reading, so an answer without delay leaves in the same
// turn.
void Aircraft::run() {
    while (!m_stop.load()) {
        std::array<int, 2> fds{{-1, -1}};
        int waitUs;
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            for (Link link : {Link::Serial, Link::Acm}) {
                if (m_hangUpWanted[idx(link)]) {
                    closeLinkLocked(link);
                }
                // The descriptors are used below without the lock, which works because no other
                // thread closes them while this one runs.
                fds[idx(link)] = m_open[idx(link)] ? m_pty[idx(link)].master() : -1;
            }
            waitUs = waitUsLocked(Clock::now());
        }
        emitNotes();
        for (Link link : {Link::Serial, Link::Acm}) {
            if (fds[idx(link)] < 0) {
                // Drops a half-read frame of a closed line, so that it cannot join up with bytes
                // that arrive after a reopening.
                m_asm[idx(link)].reset();
            }
        }

        pollfd pfd[3];
        nfds_t n = 0;
        const int wakeFd = m_wakeFd.load();
        pfd[n++] = pollfd{wakeFd, POLLIN, 0};
        // Position of each line in pfd, or -1 if it is closed and not polled.
        std::array<int, 2> slot{{-1, -1}};
        for (Link link : {Link::Serial, Link::Acm}) {
            if (fds[idx(link)] >= 0) {
                slot[idx(link)] = static_cast<int>(n);
                pfd[n++] = pollfd{fds[idx(link)], POLLIN, 0};
            }
        }
        // ppoll takes nanoseconds, which lets byte gaps below a millisecond be kept; 50000 becomes
        // 0 s and 50000000 ns.
        timespec ts{waitUs / 1000000, static_cast<long>(waitUs % 1000000) * 1000};
        const int ready = ppoll(pfd, n, &ts, nullptr);
        // A signal is no reason to stop: reading is skipped for this turn and output is still
        // flushed.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0 && (pfd[0].revents & POLLIN)) {
            uint64_t drained;
            // Reading resets the counter to zero; otherwise ppoll would return at once on each
            // turn.
            ssize_t r = read(wakeFd, &drained, sizeof drained);
            (void)r;
        }
        for (Link link : {Link::Serial, Link::Acm}) {
            const int s = slot[idx(link)];
            if (ready > 0 && s >= 0 && pfd[s].revents != 0) {
                readLink(link);
                if ((pfd[s].revents & POLLIN) == 0) {
                    // Only a hang-up event; do not spin on it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        }
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            flushLocked(Clock::now());
        }
        emitNotes();
    }
}

// Takes at most 16 reads of 4096 bytes, 64 KiB, per turn, so that a busy line cannot hold up the
// other one or the output.
void Aircraft::readLink(Link link) {
    uint8_t buf[4096];
    for (int round = 0; round < 16; ++round) {
        int fd;
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            // Checked before each read, since a frame handled in the round before may have closed
            // the line through its hangUp fault.
            if (!m_open[idx(link)]) {
                return;
            }
            fd = m_pty[idx(link)].master();
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return;  // EAGAIN, or EIO while nobody holds the slave side
        }
        const Clock::time_point now = Clock::now();
        std::vector<Assembler::Event> events;
        m_asm[idx(link)].feed(buf, static_cast<size_t>(n), events);
        for (Assembler::Event &ev : events) {
            if (ev.complete) {
                handleFrame(link, ev.bytes, now);
                continue;
            }
            std::lock_guard<std::mutex> lk(m_mutex);
            // Counts and logs the bytes the assembler refused; they never reach handleFrame or the
            // received log.
            ++m_rejected[idx(link)];
            noteLocked(std::string("!! ") + linkName(link) + " frame rejected (" + ev.reason + "): " + hex(ev.bytes));
        }
    }
}

// Logs one frame and, for a request, runs the responder and queues the answer with the faults
// applied. The lock is taken in stages and released around the responder. No wake-up is needed at
// the end, since the same thread flushes the queue right after reading.
void Aircraft::handleFrame(Link link, const Bytes &bytes, Clock::time_point at) {
    std::optional<Frame> decoded = decode(link, bytes);
    if (!decoded) {
        return;  // the assembler checked it already
    }
    Frame f = std::move(*decoded);
    f.at = at;
    const CommandKey key{link, f.cmdSet, f.cmdId};
    Responder respond;
    Faults faults;
    bool send = false;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        if (f.ack && link == Link::Serial) {
            auto own = m_ownSdkRequests.find(f.seq);
            if (own != m_ownSdkRequests.end()) {
                f.cmdSet = own->second.cmdSet;
                f.cmdId = own->second.cmdId;
                f.cmdKnown = true;
                // Each entry serves one ack; a second ack with the same number keeps its command
                // as decoded.
                m_ownSdkRequests.erase(own);
            }
        }
        if (!f.ack && link == Link::Acm) {
            // The sender of the latest ACM request is taken as the program's id.
            m_programId = f.sender;
        }
        // Logged before the responder runs, so a waiter can see the request before its effect on
        // the state or its answer.
        m_received.push_back(f);
        m_changed.notify_all();
        noteLocked(describe("<-", f));
        if (f.ack) {
            return;
        }
        if (f.encrypted()) {
            // The tool sends plain frames only; this side holds no key.
            noteLocked("!! encrypted request dropped");
            return;
        }
        auto row = m_answers.find(key);
        auto fit = m_faults.find(key);
        if (fit != m_faults.end()) {
            // A copy, because the faults are needed after the lock is released and setFaults may
            // replace them meanwhile.
            faults = fit->second;
        }
        Track &t = m_tracks[key];
        ++t.frames;
        // Another sequence number, session or sender makes it a new request: copies starts again,
        // while frames goes on for the command. With dropFirst 2 the first two frames of any kind
        // get no answer; with answerFromTry 3 the first two copies of each request get none.
        if (!t.valid || t.seq != f.seq || t.session != f.session || t.sender != f.sender) {
            t = Track{true, f.seq, f.session, f.sender, 0, false, t.frames};
        }
        ++t.copies;
        if (!f.wantsAck()) {
            // No answer wanted, but the command may still change the aircraft's state.
            if (row != m_answers.end()) {
                // send stays false, so the responder runs but its answer is discarded. This branch
                // comes before the silent faults, which therefore do not stop such commands.
                respond = row->second.respond;
            }
        } else if (m_silent || faults.silent || t.frames <= faults.dropFirst || t.copies < faults.answerFromTry ||
                   (faults.lateAck && t.answered)) {
            // With lateAck a request is answered once; repeats that come after that answer was
            // queued are ignored.
            return;
        } else if (faults.hangUp) {
            closeLinkLocked(link);
            return;
        } else if (row != m_answers.end()) {
            if (faults.inProgress > 0 && row->second.inProgress) {
                respond = row->second.inProgress;
                // Counts down the stored faults, not the local copy, so that the next request sees
                // it. With inProgress 2, two answers come from the in-progress responder and the
                // third from the normal one.
                --fit->second.inProgress;
            } else {
                respond = row->second.respond;
            }
            send = true;
        }
    }
    // Also the way out for a command without a row in the answer table: it is logged but gets no
    // answer.
    if (!respond) {
        return;
    }
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        ++m_responding;
        m_respondingThread = std::this_thread::get_id();
    }
    // Runs without m_mutex, so a responder can use the methods that lock it. m_responding shows
    // other threads that one is at work.
    Answer answer = respond(f);
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        --m_responding;
    }
    m_changed.notify_all();
    // An empty answer means that the responder chose to send nothing; its changes to the state
    // remain.
    if (!send || !answer) {
        return;
    }

    std::optional<Bytes> frame;
    // The next number is wrong for this request by one; 65535 wraps to 0.
    const uint16_t seq = faults.wrongSequence ? static_cast<uint16_t>(f.seq + 1) : f.seq;
    if (link == Link::Serial) {
        SdkFields a;
        a.ack = true;
        a.session = faults.wrongSession ? otherSession(f.session) : f.session;
        a.seq = seq;
        frame = encodeSdk(a, *answer);
    } else {
        V1Fields a;
        // The answer goes back the way the request came, so sender and receiver change places.
        a.sender = f.receiver;
        a.receiver = f.sender;
        a.seq = seq;
        a.ack = true;
        a.cmdSet = f.cmdSet;
        a.cmdId = f.cmdId;
        frame = encodeV1(a, *answer);
    }
    std::lock_guard<std::mutex> lk(m_mutex);
    if (!frame) {
        noteLocked("!! answer too long for a frame");
        return;
    }
    Frame out = *decode(link, *frame);
    // A serial answer is encoded without its command, so it is copied from the request for the log
    // and for predicates on sent frames.
    out.cmdSet = f.cmdSet;
    out.cmdId = f.cmdId;
    out.cmdKnown = true;
    Bytes &b = out.bytes;
    if (faults.corruptCrc == Faults::Crc::Header) {
        // The frame's check value covers the header's, so it is made again to stay right.
        if (link == Link::Serial) {
            b[10] ^= 0xFF;
            putLe32(&b[b.size() - 4], crc32SdkFrame(b.data(), b.size() - 4));
        } else {
            b[3] ^= 0xFF;
            putLe16(&b[b.size() - 2], crc16V1Frame(b.data(), b.size() - 2));
        }
    } else if (faults.corruptCrc == Faults::Crc::Frame) {
        // Flipping all the bits of a byte always changes it, so the check value at the frame's end
        // cannot match.
        b[b.size() - 1] ^= 0xFF;
    }
    // Looked up again, because setFaults or clearFaults may have erased the track while the lock
    // was released.
    m_tracks[key].answered = true;
    // Counted from the arrival of the request, not from the end of the responder: a delay of 20 ms
    // with a responder that takes 5 ms leaves 15 ms to wait. lateAck replaces delay and does not
    // add to it.
    const Clock::time_point due = at + (faults.lateAck ? *faults.lateAck : faults.delay);
    if (faults.duplicateAck) {
        // Both copies have the same due time, and their queue order sends them one after the
        // other.
        enqueueLocked(link, out, due);
    }
    enqueueLocked(link, std::move(out), due);
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
