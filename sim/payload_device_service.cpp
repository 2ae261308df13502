/*
 * Answers widget commands for three payload positions and records pass-through bytes. Both
 * handlers set in the constructor capture the shared state and not the service, so they do not
 * depend on the service object's lifetime. A test steers the answers by replacing a device's whole
 * state with setState.
 */
#include "sim/payload_device_service.h"

namespace KRO {
namespace ULKA {
namespace sim {

namespace {
constexpr uint8_t kWidgetFunction = 70;
constexpr uint8_t kInvalidParam = 0xE3;
}  // namespace

PayloadDeviceService::PayloadDeviceService(Aircraft &aircraft) : m_shared(std::make_shared<Shared>()) {
    m_shared->devices[1].present = false;
    m_shared->devices[2].present = false;
    std::shared_ptr<Shared> shared = m_shared;
    aircraft.setAnswer(CommandKey{Link::Serial, 0x01, 0x30}, [shared](const Frame &f) -> Answer {
        if (f.data.size() < 2 || f.data[0] != kWidgetFunction) return std::nullopt;
        const uint8_t node = f.data[1];
        if (node < 1 || node > 3) return std::nullopt;
        std::lock_guard<std::mutex> lk(shared->mutex);
        PayloadDeviceState &dev = shared->devices[node - 1];
        if (!dev.present) return std::nullopt;
        // Taken before the length and refusal checks, so an override answers malformed commands
        // too, and no widget changes.
        if (dev.answerOverride) return *dev.answerOverride;
        if (f.data.size() != 8) return Bytes{kWidgetFunction, node, kInvalidParam};
        if (dev.refusal != 0) return Bytes{kWidgetFunction, node, dev.refusal};
        // Creates the widget on first use. {70, 1, 2, 5, 10, 0, 0, 0} gives widget 5 at position 0
        // type 2 and value 10.
        PayloadWidget &w = dev.widgets[f.data[3]];
        w.type = f.data[2];
        w.value = static_cast<int32_t>(getLe32(&f.data[4]));
        return Bytes{kWidgetFunction, node, 0x00};
    });
    aircraft.setAnswer(CommandKey{Link::Serial, 0x00, 0xFB}, [shared](const Frame &f) -> Answer {
        std::lock_guard<std::mutex> lk(shared->mutex);
        shared->passThrough.push_back(f.data);
        return std::nullopt;
    });
}

PayloadDeviceState PayloadDeviceService::state(unsigned position) const {
    std::lock_guard<std::mutex> lk(m_shared->mutex);
    // at() throws std::out_of_range for a position above 2.
    return m_shared->devices.at(position);
}

void PayloadDeviceService::setState(unsigned position, const PayloadDeviceState &state) {
    std::lock_guard<std::mutex> lk(m_shared->mutex);
    m_shared->devices.at(position) = state;
}

std::vector<Bytes> PayloadDeviceService::passThrough() const {
    std::lock_guard<std::mutex> lk(m_shared->mutex);
    return m_shared->passThrough;
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
