// The aircraft's answer table: the rows a test may set, replace or remove, and the default rows
// every aircraft starts with. The services install their own rows on top.
#include "sim/aircraft.h"

namespace KRO {
namespace ULKA {
namespace sim {

// Replaces the whole row: a call without `inProgress` also drops the in-progress responder that
// stood there before. It does not wait for a running responder, so what the old one captured must
// outlive a call still under way; removeAnswer is the one that waits.
void Aircraft::setAnswer(const CommandKey &key, Responder respond, Responder inProgress) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_answers[key] = AnswerRow{std::move(respond), std::move(inProgress)};
}

// Hands out a copy, so a wrapper can keep calling it after its own row has taken the place.
// Without a row the function is empty and must be tested before the call. The row's in-progress
// responder is not part of the result.
Responder Aircraft::answer(const CommandKey &key) const {
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_answers.find(key);
    return it != m_answers.end() ? it->second.respond : Responder{};
}

// The bytes are copied into the responder, so the caller's buffer may go away. Empty data still
// makes an acknowledgement, one without data; silence takes std::nullopt or removeAnswer. The lock
// is left to setAnswer, because m_mutex is not recursive.
void Aircraft::setAnswerData(const CommandKey &key, const Bytes &data) {
    setAnswer(key, [data](const Frame &) -> Answer { return data; });
}

void Aircraft::removeAnswer(const CommandKey &key) {
    std::unique_lock<std::mutex> lk(m_mutex);
    // Erasing comes before the wait, so that no new call can find the row meanwhile. The wait
    // gives up the lock, which lets a responder that needs m_mutex finish.
    m_answers.erase(key);
    // A service removes its answer before it goes: a call already under way must end first,
    // unless it is that call removing its own answer.
    m_changed.wait_for(lk, std::chrono::seconds(10), [&] {
        // The count covers calls for every command, so a slow responder of another key holds this
        // up too, for ten seconds at most.
        return m_responding == 0 || m_respondingThread == std::this_thread::get_id();
    });
}

void Aircraft::restoreDefaultAnswers() {
    std::lock_guard<std::mutex> lk(m_mutex);
    installDefaults();
}

// Takes no lock itself: restoreDefaultAnswers calls it with m_mutex held. Rows that services
// installed are lost, while m_state and the faults stay as they are.
void Aircraft::installDefaults() {
    m_answers.clear();

    m_answers[cmd::kVersion] = AnswerRow{[this](const Frame &) -> Answer {
                                             // Locked when the answer is made, not when the row is
                                             // installed: responders run with no lock held. The
                                             // model is read afresh for each request.
                                             std::lock_guard<std::mutex> lk(m_mutex);
                                             return m_model.versionReply();
                                         },
                                         nullptr};
    // The companion computer checks that its heartbeat's sequence number comes back.
    m_answers[cmd::kHeartbeat] = AnswerRow{[](const Frame &f) -> Answer { return f.data; }, nullptr};
    // Two stages: with an inProgress fault of 2, a request with data 01 gets 03 00 twice, then 02
    // 00. Only the final responder changes controlAuthority; the in-progress one touches no member
    // and needs no lock.
    m_answers[cmd::kSetControl] = AnswerRow{
        [this](const Frame &f) -> Answer {
            std::lock_guard<std::mutex> lk(m_mutex);
            // Empty data or a first byte above 1 is refused and leaves the authority with whoever
            // holds it.
            if (f.data.empty() || f.data[0] > 1) {
                return Bytes{0x00, 0x00};
            }
            m_state.controlAuthority = f.data[0] == 1;
            return f.data[0] == 1 ? Bytes{0x02, 0x00} : Bytes{0x01, 0x00};
        },
        [](const Frame &f) -> Answer {
            const bool obtain = !f.data.empty() && f.data[0] == 1;
            return obtain ? Bytes{0x03, 0x00} : Bytes{0x04, 0x00};
        }};

    // Camera version polls go to 1, 65 and 129; the camera-enable frames to device 0 want none.
    m_answers[cmd::kV1Version] = AnswerRow{[this](const Frame &f) -> Answer {
                                               // The low five bits select the camera device and the
                                               // top two its index: 1, 65 and 129 all give 1 here,
                                               // then 0, 1 and 2 from the shift below. Device 0
                                               // gives 0 and gets no answer.
                                               if ((f.receiver & 0x1F) != 1) {
                                                   return std::nullopt;
                                               }
                                               std::lock_guard<std::mutex> lk(m_mutex);
                                               Bytes reply = m_model.cameraVersionReply(f.receiver >> 6);
                                               // An empty reply has to become std::nullopt, or an
                                               // acknowledgement without data would go out.
                                               if (reply.empty()) {
                                                   return std::nullopt;
                                               }
                                               return reply;
                                           },
                                           nullptr};
    m_answers[cmd::kUsbFlight] = AnswerRow{[this](const Frame &f) -> Answer {
                                               if (f.receiver != kDeviceFlightController) {
                                                   return std::nullopt;
                                               }
                                               const Bytes &d = f.data;
                                               // The size test comes first, since the reads after
                                               // it need all three bytes. Data 01 81 01 sets the
                                               // connected flag and 01 81 00 clears it; anything
                                               // else gets 01 and changes nothing.
                                               if (d.size() != 3 || getLe16(d.data()) != 0x8101 || d[2] > 1) {
                                                   return Bytes{0x01};
                                               }
                                               std::lock_guard<std::mutex> lk(m_mutex);
                                               m_state.usbConnectedFlight = d[2] == 1;
                                               return Bytes{0x00};
                                           },
                                           nullptr};
    m_answers[cmd::kSimulation] = AnswerRow{[this](const Frame &f) -> Answer {
                                                if (f.receiver != kDeviceFlightController) {
                                                    return std::nullopt;
                                                }
                                                std::optional<SimulationRequest> req = parseSimulationRequest(f.data);
                                                // Data that does not parse leaves
                                                // lastSimulationRequest at the previous request.
                                                if (!req) {
                                                    return Bytes{0xFF};
                                                }
                                                std::lock_guard<std::mutex> lk(m_mutex);
                                                // Stored before the command is looked at, so a
                                                // request with an unsupported command is recorded
                                                // even though it is answered FF.
                                                m_state.lastSimulationRequest = req;
                                                if (req->cmd == 0) {
                                                    m_state.simulationOn = true;
                                                    // The request carries radians and the state keeps
                                                    // degrees: 0.5 rad becomes about 28.65.
                                                    m_state.simulationLatitudeDeg = radToDeg(req->latitudeRad);
                                                    m_state.simulationLongitudeDeg = radToDeg(req->longitudeRad);
                                                    return Bytes{0x03};
                                                }
                                                if (req->cmd == 2) {
                                                    // Stopping keeps the last coordinates, so they mean
                                                    // a running simulation only while simulationOn is
                                                    // true.
                                                    m_state.simulationOn = false;
                                                    return Bytes{0x05};
                                                }
                                                return Bytes{0xFF};
                                            },
                                            nullptr};
    // Only the KX07 families carry the extension board; elsewhere nobody answers.
    m_answers[cmd::kPowerSupply] = AnswerRow{[this](const Frame &f) -> Answer {
                                                 if (f.receiver != kDeviceExtensionBoard) {
                                                     return std::nullopt;
                                                 }
                                                 std::lock_guard<std::mutex> lk(m_mutex);
                                                 // Checked per request under the lock, so the answer
                                                 // follows the model held at that moment.
                                                 if (!m_model.extensionBoard) {
                                                     return std::nullopt;
                                                 }
                                                 if (f.data.size() < 2) {
                                                     return Bytes{0x01};
                                                 }
                                                 // Only the second byte counts, and any nonzero value
                                                 // means on: 00 01 stores true, 00 00 stores false.
                                                 // Shorter data was turned away above, so it cannot
                                                 // turn an unknown power state into a known one.
                                                 m_state.extensionBoardPower = f.data[1] != 0;
                                                 return Bytes{0x00};
                                             },
                                             nullptr};
    // The request's data is not examined. The flag is only ever set here, so repeated requests
    // leave it true, and restoring the default answers does not reset it.
    m_answers[cmd::kLensStart] = AnswerRow{[this](const Frame &f) -> Answer {
                                               if (f.receiver != kDeviceCenter) {
                                                   return std::nullopt;
                                               }
                                               std::lock_guard<std::mutex> lk(m_mutex);
                                               m_state.lensPushRequested = true;
                                               return Bytes{0x00};
                                           },
                                           nullptr};
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
