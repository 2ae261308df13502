// The simulated aircraft: two pseudo-terminal lines (flight-controller serial with SDK frames,
// USB ACM with V1 frames), a model of the aircraft's state, an answer table per command and
// fault modes that tests switch on. One thread serves both lines.
#ifndef ULKA_SIM_AIRCRAFT_H
#define ULKA_SIM_AIRCRAFT_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/frames.h"
#include "sim/model.h"
#include "sim/pty.h"

namespace KRO {
namespace ULKA {
namespace sim {

// Devices the aircraft answers as.
constexpr uint8_t kDeviceFlightController = 3;
constexpr uint8_t kDeviceCenter = 5;
constexpr uint8_t kDeviceExtensionBoard = 0xE4;
constexpr uint8_t kDeviceProgram = 42;  // the companion computer until a KX09 renames it 202

struct CommandKey {
    Link link = Link::Serial;
    uint8_t cmdSet = 0;
    uint8_t cmdId = 0;

    bool operator<(const CommandKey &o) const {
        if (link != o.link) {
            return link < o.link;
        }
        if (cmdSet != o.cmdSet) {
            return cmdSet < o.cmdSet;
        }
        return cmdId < o.cmdId;
    }
    bool operator==(const CommandKey &o) const { return link == o.link && cmdSet == o.cmdSet && cmdId == o.cmdId; }
};

// The commands the default table answers.
namespace cmd {
constexpr CommandKey kVersion{Link::Serial, 0x00, 0x00};
constexpr CommandKey kHeartbeat{Link::Serial, 0x00, 0xFC};
constexpr CommandKey kSetControl{Link::Serial, 0x01, 0x00};
constexpr CommandKey kV1Version{Link::Acm, 0x00, 0x01};  // camera polls and camera-enable frames
constexpr CommandKey kUsbFlight{Link::Acm, 0x03, 0x1B};
constexpr CommandKey kLensStart{Link::Acm, 0x05, 0x0B};
constexpr CommandKey kSimulation{Link::Acm, 0x0B, 0x04};
constexpr CommandKey kPowerSupply{Link::Acm, 0x19, 0x02};
}  // namespace cmd

// Data of the acknowledgement to send, or nothing to stay silent.
using Answer = std::optional<Bytes>;
// Called on the aircraft's thread, with no lock of the aircraft held.
using Responder = std::function<Answer(const Frame &request)>;
using FramePredicate = std::function<bool(const Frame &)>;

// Misbehaviour for one command. Copies of a request are frames of the same command with the
// same sequence number (and session on the serial line): resends.
struct Faults {
    enum class Crc : uint8_t { None, Header, Frame };

    bool silent = false;                                // never answer
    unsigned answerFromTry = 1;                         // answer a request from its n-th copy on
    unsigned dropFirst = 0;                             // ignore the first k frames of the command
    std::chrono::milliseconds delay{0};                 // send every answer this much later
    bool duplicateAck = false;                          // send every answer twice
    std::optional<std::chrono::milliseconds> lateAck;   // answer only the first copy, this long after it
    bool wrongSession = false;                          // serial: answer with the next session id
    bool wrongSequence = false;                         // answer with sequence number + 1
    Crc corruptCrc = Crc::None;                         // spoil the header's or the frame's check value
    unsigned inProgress = 0;                            // first answer "in progress" this many times
    bool hangUp = false;                                // hang the line up instead of answering
};

// Misbehaviour of a whole line.
struct LinkFaults {
    Bytes noise;                           // written before every frame the aircraft sends
    std::chrono::microseconds byteGap{0};  // above 0: one byte at a time, this far apart
};

struct AircraftState {
    bool usbConnectedFlight = false;
    bool simulationOn = false;
    double simulationLatitudeDeg = 0;
    double simulationLongitudeDeg = 0;
    std::optional<SimulationRequest> lastSimulationRequest;
    std::optional<bool> extensionBoardPower;  // unknown until the tool sets it
    bool controlAuthority = false;            // held by the companion computer
    bool lensPushRequested = false;
};

class Aircraft {
public:
    struct Options {
        Model model = Model::kx07v2();
        bool acm = true;            // open the USB ACM line too
        unsigned baudrate = 921600; // what UserConfig.txt names for the serial line
        // Human-readable frame log, one line a call, from the aircraft's thread; null: none.
        std::function<void(const std::string &)> log;
    };

    Aircraft();
    explicit Aircraft(Options options);
    ~Aircraft();
    Aircraft(const Aircraft &) = delete;
    Aircraft &operator=(const Aircraft &) = delete;

    // Opens the lines and starts serving; false (with the reason) when a line cannot be opened.
    bool start(std::string *error = nullptr);
    // Stops the thread (within about 50 ms) and closes the lines.
    void stop();
    bool running() const;

    std::string serialPath() const;
    std::string acmPath() const;  // empty without the USB ACM line
    bool writeUserConfig(const std::string &dir, std::string *writtenPath = nullptr,
                         std::string *error = nullptr) const;

    Model model() const;
    void setModel(const Model &model);
    AircraftState state() const;
    bool usbConnectedFlight() const { return state().usbConnectedFlight; }
    bool controlAuthority() const { return state().controlAuthority; }
    bool simulationOn() const { return state().simulationOn; }
    std::optional<bool> extensionBoardPower() const { return state().extensionBoardPower; }
    uint8_t programId() const;  // the sender of the last V1 request from the companion computer

    // Answer table. `inProgress` gives the answer used while an inProgress fault lasts.
    void setAnswer(const CommandKey &key, Responder respond, Responder inProgress = nullptr);
    void setAnswerData(const CommandKey &key, const Bytes &data);
    void removeAnswer(const CommandKey &key);  // the command is never answered
    // The responder now installed, so that a service can wrap it; null when there is none.
    Responder answer(const CommandKey &key) const;
    void restoreDefaultAnswers();

    void setFaults(const CommandKey &key, const Faults &faults);  // also restarts its counters
    void clearFaults();
    void setSilent(bool silent);  // the whole aircraft
    void setLinkFaults(Link link, const LinkFaults &faults);
    // Closes the line now: a reader on the slave side sees it hang up. Bounded wait.
    bool hangUp(Link link);
    bool linkOpen(Link link) const;

    // Every frame received, in order, with its arrival time.
    std::vector<Frame> received() const;
    std::vector<Frame> sent() const;
    void clearLog();
    size_t rejected(Link link) const;  // frames dropped for their length or a check value
    // The first received frame that matches, waiting up to `timeout` for it to arrive.
    std::optional<Frame> waitFor(const FramePredicate &pred, std::chrono::milliseconds timeout) const;
    // All matching frames once there are at least n of them; fewer when the time ran out.
    std::vector<Frame> waitForCount(const FramePredicate &pred, size_t n, std::chrono::milliseconds timeout) const;
    std::vector<Frame> sentWaitForCount(const FramePredicate &pred, size_t n, std::chrono::milliseconds timeout) const;
    // Returns once every byte the companion computer wrote to the line before the call has been
    // read and handled: a marker frame (command FF FE, never answered) is written behind them
    // and waited for. False when the line is closed or the marker did not come back in time.
    bool settle(Link link, std::chrono::milliseconds timeout);

    // Requests and pushes from the aircraft. Serial: session 0 unless one is given (an
    // acknowledgement is then wanted). Return the sequence number, or nothing when the line is
    // closed or the data does not fit a frame.
    std::optional<uint16_t> sendSdk(uint8_t cmdSet, uint8_t cmdId, const Bytes &data, uint8_t session = 0);
    std::optional<uint16_t> sendV1(uint8_t sender, uint8_t receiver, uint8_t cmdSet, uint8_t cmdId,
                                   const Bytes &data, uint8_t needAck = 0);
    bool sendRaw(Link link, const Bytes &bytes);

private:
    struct AnswerRow {
        Responder respond;
        Responder inProgress;
    };
    struct Track {
        bool valid = false;
        uint16_t seq = 0;
        uint8_t session = 0;
        uint8_t sender = 0;
        unsigned copies = 0;
        bool answered = false;
        unsigned frames = 0;
    };
    struct OutItem {
        Clock::time_point due;
        Clock::time_point queued;  // when it was first due
        uint64_t order = 0;
        Link link = Link::Serial;
        Bytes bytes;
        size_t frameStart = 0;  // noise comes first
        size_t pos = 0;
        std::chrono::microseconds gap{0};
        bool started = false;
        Frame frame;  // what the sent log records
    };

    void installDefaults();
    void run();
    // Frames are stamped when the read that completed them returns: an answer is due from its
    // request's arrival, and a stamp older than that would put it ahead of a push queued before
    // the request was even written.
    void readLink(Link link);
    void handleFrame(Link link, const Bytes &bytes, Clock::time_point at);
    void enqueueLocked(Link link, Frame frame, Clock::time_point due);
    void flushLocked(Clock::time_point now);
    int waitUsLocked(Clock::time_point now) const;  // until the next output is due
    void closeLinkLocked(Link link);
    void noteLocked(std::string line);
    void emitNotes();
    void wake();
    std::string stamp(Clock::time_point t) const;
    std::vector<Frame> matchingLocked(const std::vector<Frame> &log, const FramePredicate &pred) const;

    Options m_options;
    mutable std::mutex m_mutex;  // guards everything below except the thread's own members
    mutable std::condition_variable m_changed;

    std::array<PtyPair, 2> m_pty;
    std::array<std::string, 2> m_path;
    std::array<bool, 2> m_open{{false, false}};
    std::array<bool, 2> m_hangUpWanted{{false, false}};
    Model m_model;
    AircraftState m_state;
    std::map<CommandKey, AnswerRow> m_answers;
    int m_responding = 0;  // answer calls under way, made with no lock held
    std::thread::id m_respondingThread;
    std::map<CommandKey, Faults> m_faults;
    std::map<CommandKey, Track> m_tracks;
    std::array<LinkFaults, 2> m_linkFaults;
    bool m_silent = false;
    std::vector<Frame> m_received;
    std::vector<Frame> m_sent;
    std::array<size_t, 2> m_rejected{{0, 0}};
    std::list<OutItem> m_out;
    uint64_t m_outOrder = 0;
    std::array<uint16_t, 2> m_seq{{0, 0}};
    std::map<uint16_t, CommandKey> m_ownSdkRequests;  // names the serial acknowledgements we get
    uint8_t m_programId = kDeviceProgram;
    std::vector<std::string> m_notes;
    Clock::time_point m_epoch;

    // The thread's own.
    std::array<Assembler, 2> m_asm{{Assembler(Link::Serial), Assembler(Link::Acm)}};
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::atomic<int> m_wakeFd{-1};
};

// Predicates for the frame log.
FramePredicate requestOf(const CommandKey &key);
FramePredicate anyFrameOn(Link link);

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif
