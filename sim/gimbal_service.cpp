/*
 * Answers two gimbal commands on the ACM line, 0x04/0x0A to turn and 0x04/0x4C to reset, from one
 * record per position. Both handlers take the lock, find the record by the frame's receiver and
 * then check in the same order: absent, empty answer, wrong length, refusal. Only a request that
 * passes all four changes angles or counters. The handlers own the records jointly with the
 * service, so they can still answer after it is destroyed.
 */
#include "sim/gimbal_service.h"

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

constexpr uint8_t kInvalidParam = 0xE3;

// Call with the mutex held, as the pointer leads into the shared array. Receiver 68 finds position
// 1, since (2 << 5) | 4 = 68; an unknown address and an absent gimbal both give null.
GimbalState *gimbalOf(GimbalService::Shared &shared, uint8_t receiver) {
    for (unsigned p = 0; p < 3; ++p) {
        if (gimbalAddress(p) == receiver) return shared.gimbals[p].present ? &shared.gimbals[p] : nullptr;
    }
    return nullptr;
}

}  // namespace

GimbalService::GimbalService(Aircraft &aircraft) : m_shared(std::make_shared<Shared>()) {
    m_shared->gimbals[2].present = false;
    std::shared_ptr<Shared> shared = m_shared;
    aircraft.setAnswer(CommandKey{Link::Acm, 0x04, 0x0A}, [shared](const Frame &f) -> Answer {
        std::lock_guard<std::mutex> lk(shared->mutex);
        GimbalState *g = gimbalOf(*shared, f.receiver);
        if (g == nullptr) return std::nullopt;
        if (g->emptyAnswer) return Bytes{};
        if (f.data.size() != 13) return Bytes{kInvalidParam};
        if (g->refusal != 0) return Bytes{g->refusal};
        const uint8_t *d = f.data.data();
        // Angles are signed and absolute: 0xFF9C becomes -100, that is -10.0 degrees.
        g->yaw = static_cast<int16_t>(getLe16(d));
        g->roll = static_cast<int16_t>(getLe16(d + 2));
        g->pitch = static_cast<int16_t>(getLe16(d + 4));
        g->lastFlags = d[8];
        g->lastTime = getLe16(d + 10);
        ++g->rotations;
        return Bytes{0x00};
    });
    aircraft.setAnswer(CommandKey{Link::Acm, 0x04, 0x4C}, [shared](const Frame &f) -> Answer {
        std::lock_guard<std::mutex> lk(shared->mutex);
        GimbalState *g = gimbalOf(*shared, f.receiver);
        if (g == nullptr) return std::nullopt;
        if (g->emptyAnswer) return Bytes{};
        if (f.data.size() != 2) return Bytes{kInvalidParam};
        if (g->refusal != 0) return Bytes{g->refusal};
        // 3: back to centre in pitch and yaw; the work mode 254 keeps the mode.
        if (f.data[1] == 3) {
            g->pitch = 0;
            g->yaw = 0;
        }
        ++g->resets;
        return Bytes{0x00};
    });
}

GimbalState GimbalService::state(unsigned position) const {
    std::lock_guard<std::mutex> lk(m_shared->mutex);
    return m_shared->gimbals.at(position);
}

void GimbalService::setState(unsigned position, const GimbalState &state) {
    std::lock_guard<std::mutex> lk(m_shared->mutex);
    m_shared->gimbals.at(position) = state;
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
