/*
 * Plays the payload cameras by registering one answer per command with the aircraft, all working
 * on a state for each of three positions. A camera command passes through cameraResponder, which
 * checks address, model, length and refusal in that order and then runs the command's handler with
 * the mutex held. The state is owned jointly by the service and the registered answers, so they
 * can still use it once the service is gone. The public getters and setters take the same mutex,
 * so a test can change a camera between two commands.
 */
#include "sim/camera_service.h"

#include <cstring>

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

constexpr uint8_t kCameraSet = 0x02;
constexpr uint8_t kInvalidParam = 0xE3;

// Copies the bit pattern instead of converting the number, then writes it low byte first: 0.5f is
// 0x3F000000 and goes out as 00 00 00 3F. floatAt reverses this.
Bytes floatBytes(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Bytes out(4);
    putLe32(out.data(), bits);
    return out;
}

float floatAt(const uint8_t *p) {
    uint32_t bits = getLe32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// A camera command's answer from the state of the camera it was sent to; nothing when no
// camera sits at that position.
using Handler = std::function<Bytes(CameraState &cam, const Bytes &data)>;
using FrameHandler = std::function<Bytes(CameraState &cam, const Frame &f)>;

// The low five bits of the receiver must be 1 and the top two give the position: 0x41 is position
// 1, while 0xC1 gives 3 and stays silent. The handler runs under the non-recursive mutex, so it
// must not call back into state(), setState() or setRefusal().
Responder cameraResponder(std::shared_ptr<CameraService::Shared> shared, Aircraft *aircraft, size_t wantLen,
                          FrameHandler handle) {
    return [shared, aircraft, wantLen, handle](const Frame &f) -> Answer {
        if ((f.receiver & 0x1F) != 1) return std::nullopt;
        const unsigned position = f.receiver >> 6;
        if (position >= 3 || !aircraft->model().cameras[position]) return std::nullopt;
        std::lock_guard<std::mutex> lk(shared->mutex);
        CameraState &cam = shared->cameras[position];
        // Handlers index the data without looking at its size, so this check is what keeps them in
        // range. It comes before the refusal, so a wrong length gets 0xE3 even from a camera set
        // to refuse.
        if (f.data.size() != wantLen) return Bytes{kInvalidParam};
        if (cam.refusal != 0) return Bytes{cam.refusal};
        return handle(cam, f);
    };
}

}  // namespace

CameraService::CameraService(Aircraft &aircraft) : m_aircraft(aircraft), m_shared(std::make_shared<Shared>()) {
    Aircraft *a = &m_aircraft;
    // Capturing by reference is fine for these two helpers because they are called only inside the
    // constructor. What the aircraft keeps holds its own copies of the shared pointer, the length
    // and the handler, plus a plain pointer to the aircraft.
    auto setFrame = [&](uint8_t id, size_t len, FrameHandler h) {
        m_aircraft.setAnswer(CommandKey{Link::Acm, kCameraSet, id}, cameraResponder(m_shared, a, len, std::move(h)));
    };
    auto set = [&](uint8_t id, size_t len, Handler h) {
        setFrame(id, len, [h](CameraState &c, const Frame &f) { return h(c, f.data); });
    };
    const Bytes ok{0x00};

    // A resend comes when the answer was late; the camera answers it again, with no second photo.
    setFrame(0x01, 1, [ok](CameraState &c, const Frame &f) {
        const std::pair<uint16_t, uint8_t> request{f.seq, f.sender};
        // An empty lastShotRequest equals no request, so the first one always counts. Only the
        // latest pair is remembered, and the data byte is not compared.
        if (c.lastShotRequest == request) return ok;
        c.lastShotRequest = request;
        c.lastShot = f.data[0];
        // A zero byte is still stored as the last shot, but adds no photo.
        if (f.data[0] != 0) ++c.photos;
        return ok;
    });
    set(0x02, 1, [ok](CameraState &c, const Bytes &d) {
        // Only the low two bits decide: 1 or 5 starts recording, while 0, 2 and 3 end it.
        c.recording = (d[0] & 0x03) == 1;
        return ok;
    });
    set(0x10, 1, [ok](CameraState &c, const Bytes &d) { c.workMode = d[0]; return ok; });
    set(0x11, 0, [](CameraState &c, const Bytes &) { return Bytes{0x00, c.workMode}; });
    set(0x1E, 2, [ok](CameraState &c, const Bytes &d) { c.exposureMode = d[0]; return ok; });
    set(0x1F, 0, [](CameraState &c, const Bytes &) { return Bytes{0x00, c.exposureMode, 0x00}; });
    set(0x24, 1, [ok](CameraState &c, const Bytes &d) { c.focusMode = d[0]; return ok; });
    set(0x25, 0, [](CameraState &c, const Bytes &) { return Bytes{0x00, c.focusMode}; });
    set(0x26, 2, [ok](CameraState &c, const Bytes &d) { c.aperture = getLe16(d.data()); return ok; });
    set(0x27, 0, [](CameraState &c, const Bytes &) {
        // Low byte first, matching getLe16 in the setter: the default 280 is 0x0118 and is sent as
        // 18 01.
        return Bytes{0x00, static_cast<uint8_t>(c.aperture), static_cast<uint8_t>(c.aperture >> 8)};
    });
    set(0x28, 4, [ok](CameraState &c, const Bytes &d) {
        c.shutterMode = d[0];
        c.shutter = {d[1], d[2], d[3]};
        return ok;
    });
    set(0x29, 0, [](CameraState &c, const Bytes &) {
        return Bytes{0x00, c.shutterMode, c.shutter[0], c.shutter[1], c.shutter[2]};
    });
    set(0x2A, 1, [ok](CameraState &c, const Bytes &d) { c.iso = d[0]; return ok; });
    set(0x2B, 0, [](CameraState &c, const Bytes &) { return Bytes{0x00, c.iso}; });
    set(0x2E, 1, [ok](CameraState &c, const Bytes &d) { c.ev = d[0]; return ok; });
    set(0x2F, 0, [](CameraState &c, const Bytes &) { return Bytes{0x00, c.ev}; });
    set(0x30, 8, [ok](CameraState &c, const Bytes &d) {
        c.focusX = floatAt(d.data());
        c.focusY = floatAt(d.data() + 4);
        return ok;
    });
    set(0x31, 0, [](CameraState &c, const Bytes &) {
        // The reply is 11 bytes: the result, two floats of four bytes each and the two region
        // counts.
        Bytes out{0x00};
        Bytes x = floatBytes(c.focusX), y = floatBytes(c.focusY);
        out.insert(out.end(), x.begin(), x.end());
        out.insert(out.end(), y.begin(), y.end());
        out.push_back(0x03);  // focus regions across
        out.push_back(0x02);  // and down
        return out;
    });
    set(0x34, 5, [ok](CameraState &c, const Bytes &d) {
        // The first byte is accepted but not stored; the two levels follow it at offsets 1 and 3,
        // which accounts for all five bytes.
        c.zoomLevel = getLe16(d.data() + 1);
        c.digitalZoom = getLe16(d.data() + 3);
        return ok;
    });
    set(0x35, 0, [](CameraState &c, const Bytes &) {
        return Bytes{0x00, static_cast<uint8_t>(c.zoomLevel), static_cast<uint8_t>(c.zoomLevel >> 8),
                     static_cast<uint8_t>(c.digitalZoom), static_cast<uint8_t>(c.digitalZoom >> 8)};
    });
    set(0x4A, 6, [ok](CameraState &c, const Bytes &d) {
        std::array<uint8_t, 6> t;
        std::copy(d.begin(), d.end(), t.begin());
        c.timelapse = t;
        return ok;
    });
    set(0x6A, 6, [ok](CameraState &c, const Bytes &d) {
        // The length given to set() must stay equal to the size of capture, or this copy would run
        // past the array. The same holds for the time-lapse and continuous-zoom records.
        std::copy(d.begin(), d.end(), c.capture.begin());
        return ok;
    });
    set(0x6B, 0, [](CameraState &c, const Bytes &) {
        Bytes out{0x00};
        out.insert(out.end(), c.capture.begin(), c.capture.end());
        return out;
    });
    set(0xB8, 4, [ok](CameraState &c, const Bytes &d) {
        std::copy(d.begin(), d.end(), c.zoomControl.begin());
        return ok;
    });
    set(0xC4, 2, [ok](CameraState &c, const Bytes &d) {
        c.tapZoomEnable = d[0];
        c.tapZoomMultiplier = d[1];
        return ok;
    });
    set(0xC5, 0, [](CameraState &c, const Bytes &) { return Bytes{0x00, c.tapZoomEnable, c.tapZoomMultiplier}; });
    set(0xC6, 8, [ok](CameraState &c, const Bytes &d) {
        c.tapZoomTarget = {floatAt(d.data()), floatAt(d.data() + 4)};
        return ok;
    });
    set(0xE1, 1, [ok](CameraState &c, const Bytes &d) { c.profile = d[0]; return ok; });

    // The media processor grants the download right of the camera the request names.
    std::shared_ptr<Shared> shared = m_shared;
    // This request is addressed to the media processor and names its camera in the data, so it is
    // registered without cameraResponder. As a result a missing camera gets 0xE3 here instead of
    // silence, and the camera's refusal code is not consulted.
    m_aircraft.setAnswer(CommandKey{Link::Acm, 0x49, 0x20}, [shared, a](const Frame &f) -> Answer {
        if (f.receiver != kDeviceMediaProcessor) return std::nullopt;
        if (f.data.size() != 5 || f.data[2] >= 3) return Bytes{kInvalidParam};
        const unsigned position = f.data[2];
        if (!a->model().cameras[position]) return Bytes{kInvalidParam};
        std::lock_guard<std::mutex> lk(shared->mutex);
        shared->cameras[position].downloadRight = f.data[4];
        return Bytes{0x00};
    });
}

// Returns a copy taken under the lock, so the caller sees one consistent moment. A position above
// 2 makes at() throw std::out_of_range, here and in the two setters.
CameraState CameraService::state(unsigned position) const {
    std::lock_guard<std::mutex> lk(m_shared->mutex);
    return m_shared->cameras.at(position);
}

// Replaces everything, including the refusal code, the photo count and the remembered shoot
// request. To change one field, start from a copy obtained with state().
void CameraService::setState(unsigned position, const CameraState &state) {
    std::lock_guard<std::mutex> lk(m_shared->mutex);
    m_shared->cameras.at(position) = state;
}

void CameraService::setRefusal(unsigned position, uint8_t code) {
    std::lock_guard<std::mutex> lk(m_shared->mutex);
    m_shared->cameras.at(position).refusal = code;
}

// The fields are written while the record has its full 51 bytes, so the writes stay in range
// whatever length is asked for; the resize then cuts or pads it. A length under 29 loses part of
// the current focal length.
bool CameraService::pushLens(unsigned position, uint16_t minFocal, uint16_t currentFocal, size_t length) {
    Bytes record(51, 0);
    record[0] = 0x80;  // lens connected
    putLe16(&record[23], minFocal);
    // A minFocal of 24 gives 240. Up to 6553 the product fits the 16-bit field.
    putLe16(&record[25], static_cast<uint16_t>(minFocal * 10));  // longest focal length
    putLe16(&record[27], currentFocal);
    record.resize(length, 0xAB);  // a longer push carries bytes the record has no room for
    return m_aircraft.sendV1(cameraAddress(position), m_aircraft.programId(), kCameraSet, 0x87, record).has_value();
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
