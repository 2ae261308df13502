// libFuzzer target of the KX09 VGA pairing: image pushes as the aircraft sends them on the
// advanced-sensing channel go through perception's image handler into the pairing handler.
// Byte 0 picks how the subscription is bound (0: vehicle and callback, 1: no vehicle, 2: no
// callback, 3: no binding at all). Then any number of pushes, each a 32-bit little-endian
// length and that many bytes (the 30-byte image header and the image; fewer if the input ends).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "link/log.h"
#include "sensing/internal/kx09_vga_pairing.h"
#include "sensing/internal/perception_impl.h"
#include "vehicle/push_binding.h"
#include "vehicle/reply_types.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;

namespace {

// The largest input CI gives (three whole pushes and the binding byte fit); a push longer than
// this, from a longer input, gets a block of its own.
constexpr size_t kBlock = 1048576;

volatile uint8_t g_sink;

struct Expected {
    bool checking = false;  // false while the pairing state is being emptied
    const uint8_t *image = nullptr;
    Perception::ImageInfoType info{};
    int calls = 0;
};

char s_vehicle;  // stands for the subscribing vehicle, never dereferenced
Expected s_expected;

void pairCallback(Vehicle *vehicle, RecvContainer frame, UserData userData) {
    ++s_expected.calls;
    if (!s_expected.checking) return;
    const ACK::StereoVGAImgData *pair = frame.recvData.stereoVGAImgData;
    if (vehicle != reinterpret_cast<Vehicle *>(&s_vehicle) || userData != &s_expected || pair == nullptr) __builtin_trap();
    if (frame.recvInfo.cmd_id != 0 || frame.recvInfo.len != 0 || pair->num_imgs != 1) __builtin_trap();
    // The second image is the one just handed over, with the first one's header fields.
    if (pair->direction != s_expected.info.rawInfo.direction || pair->frame_index != s_expected.info.rawInfo.index ||
        pair->time_stamp != s_expected.info.timeStamp)
        __builtin_trap();
    if (std::memcmp(pair->img_vec[1], s_expected.image, ACK::IMG_VGA_SIZE) != 0) __builtin_trap();
    uint8_t x = 0;
    for (size_t i = 0; i < ACK::IMG_VGA_SIZE; i += 4096) x ^= pair->img_vec[0][i];
    g_sink = x;
}

class Fixture {
public:
    Fixture() : block_(new uint8_t[kBlock]) {
        Log::instance().disableStatusLogging();
        Log::instance().disableErrorLogging();
        std::memset(block_.get(), 0, kBlock);
    }

    void run(const uint8_t *data, size_t size) {
        empty();
        if (size == 0) return;
        const uint8_t mode = data[0] & 3;
        switch (mode) {
            case 0: binding_.bind(&s_vehicle, pairCallback, &s_expected); break;
            case 1: binding_.bind(nullptr, pairCallback, &s_expected); break;
            case 2: binding_.bind(&s_vehicle, nullptr, &s_expected); break;
            default: binding_.unbind(); break;
        }
        PerceptionImpl::PerceptionImageHandler handler{KX09VGAHandleCB, mode == 3 ? nullptr : &binding_};
        s_expected.checking = true;
        size_t pos = 1;
        while (pos + 4 <= size) {
            uint32_t n = 0;
            std::memcpy(&n, data + pos, 4);
            pos += 4;
            if (n > size - pos) n = static_cast<uint32_t>(size - pos);
            push(handler, data + pos, n, mode == 0);
            pos += n;
        }
        s_expected.checking = false;
    }

private:
    // The push in a block that ends where it ends, as the engine hands one over, so a read past
    // it is seen; the block is kept from input to input.
    void push(PerceptionImpl::PerceptionImageHandler &handler, const uint8_t *bytes, size_t n, bool bound) {
        std::vector<uint8_t> own;
        uint8_t *at = nullptr;
        if (n <= kBlock) {
            at = block_.get() + (kBlock - n);
        } else {
            own.resize(n);
            at = own.data();
        }
        if (n > 0) std::memcpy(at, bytes, n);
        T_CmdInfo info{};
        info.dataLen = static_cast<uint32_t>(n);
        if (n >= kPerceptionImageHeaderSize) {
            s_expected.info = PerceptionImpl::decodeImageInfo(at);
            s_expected.image = at + kPerceptionImageHeaderSize;
        }
        const int before = s_expected.calls;
        PerceptionImpl::cameraImageHandler(nullptr, &info, n > 0 ? at : nullptr, &handler);
        const bool whole = n == kPerceptionImageHeaderSize + ACK::IMG_VGA_SIZE;
        if (s_expected.calls != before && !(bound && whole)) __builtin_trap();
        if (bound && whole) holdsFirst_ = s_expected.calls == before;
    }

    // A first image left by the previous input would pair with this one's; two images of a
    // header no aircraft sends leave the record empty again.
    void empty() {
        if (!holdsFirst_) return;
        binding_.bind(&s_vehicle, pairCallback, &s_expected);
        PerceptionImpl::PerceptionImageHandler handler{KX09VGAHandleCB, &binding_};
        uint8_t *at = block_.get() + (kBlock - kPerceptionImageHeaderSize - ACK::IMG_VGA_SIZE);
        // Index, direction and the rest 0xFF; a time stamp that fits 32 bits, or it never pairs.
        std::memset(at, 0xFF, kPerceptionImageHeaderSize);
        std::memset(at + kPerceptionImageHeaderSize - 4, 0, 4);
        T_CmdInfo info{};
        info.dataLen = static_cast<uint32_t>(kPerceptionImageHeaderSize + ACK::IMG_VGA_SIZE);
        for (int i = 0; i < 2 && holdsFirst_; ++i) {
            const int before = s_expected.calls;
            PerceptionImpl::cameraImageHandler(nullptr, &info, at, &handler);
            holdsFirst_ = s_expected.calls == before;
        }
        if (holdsFirst_) __builtin_trap();
    }

    std::unique_ptr<uint8_t[]> block_;
    PushBinding<VehicleCallBack> binding_;
    bool holdsFirst_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture *fixture = new Fixture();
    fixture->run(data, size);
    return 0;
}
