// libFuzzer target for the stereo-image frame assembler: the input is cut into reads (their
// sizes drawn from its first bytes) that a driver hands to the protocol, which assembles and
// unpacks whatever frames they make. AddressSanitizer watches every copy.
// An input that starts with 0xF5 is run-length coded, so that a whole frame of images fits a
// small input: after that byte, a control byte c < 0x80 is followed by c + 1 literal bytes, and
// c >= 0x80 by a 16-bit little-endian count n and a byte b, standing for (c & 0x7F) * 65536 + n
// copies of b.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

#include "link/log.h"
#include "sensing/advanced_sensing.h"
#include "sensing/advanced_sensing_protocol.h"

using namespace KRO::ULKA;

namespace {

class ScriptedDriver : public HardDriver {
public:
    ScriptedDriver(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    void init() override {}
    time_ms getTimeStamp() override { return 0; }
    size_t send(const uint8_t *, size_t len) override { return len; }
    size_t readall(uint8_t *buf, size_t maxlen) override {
        if (pos_ >= size_) {
            return static_cast<size_t>(-1);
        }
        // Read sizes from 1 byte to a whole buffer, cycling through a few patterns.
        static const size_t kSizes[] = {1, 7, 12, 13, 200, 4096, 65536, 614400};
        size_t want = kSizes[(reads_++ * 5 + pos_) % (sizeof(kSizes) / sizeof(kSizes[0]))];
        size_t n = want < maxlen ? want : maxlen;
        if (n > size_ - pos_) {
            n = size_ - pos_;
        }
        memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return n;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    size_t reads_ = 0;
};

volatile uint8_t g_sink;

// Reads the bytes a consumer would read, so the copies are checked end to end.
void touch(const uint8_t *p, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; i += 4096) x ^= p[i];
    if (n > 0) x ^= p[n - 1];
    g_sink = x;
}

int failInit(libusb_context **) { return LIBUSB_ERROR_OTHER; }

T_SensingUsbOps noUsb() {
    T_SensingUsbOps ops = *UlkaSensingUsb_LibusbOps();
    ops.init = failInit;
    return ops;
}

const T_SensingUsbOps s_noUsb = noUsb();

// The protocol with its assembly emptied between inputs: its 2.7 MB of buffers are kept, so an
// input costs what it feeds, and a crash still replays from its input alone.
class FuzzProtocol : public AdvancedSensingProtocol {
public:
    void restart() {
        if (p_filter == nullptr || p_filter->recvBuf == nullptr) __builtin_trap();
        std::memset(p_filter->recvBuf, 0, p_filter->recvIndex);
        p_filter->recvIndex = 0;
        p_filter->reuseIndex = 0;
        p_filter->reuseCount = 0;
        buf_read_pos = 0;
        read_len = 0;
    }
};


int feed(const uint8_t *data, size_t size);

constexpr uint8_t kRunLengthCoded = 0xF5;
// Room for a VGA frame, the largest the protocol unpacks, and a one-image 240p frame after it.
constexpr size_t kMaxStream = 700000;

void expand(const uint8_t *data, size_t size, std::vector<uint8_t> &out) {
    out.clear();
    size_t i = 1;
    while (i < size && out.size() < kMaxStream) {
        const uint8_t c = data[i++];
        if (c < 0x80) {
            const size_t n = std::min<size_t>(c + 1u, size - i);
            out.insert(out.end(), data + i, data + i + n);
            i += n;
        } else {
            if (i + 3 > size) break;
            size_t n = (static_cast<size_t>(c & 0x7F) << 16) | data[i] | (data[i + 1] << 8);
            n = std::min(n, kMaxStream - out.size());
            out.insert(out.end(), n, data[i + 2]);
            i += 3;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::vector<uint8_t> stream;
    if (size > 0 && data[0] == kRunLengthCoded) {
        expand(data, size, stream);
        // An exact-size block, so a read past the stream is seen.
        std::vector<uint8_t> exact(stream);
        return feed(exact.data(), exact.size());
    }
    return feed(data, size);
}

namespace {

int feed(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        Singleton<Log>::instance().disableStatusLogging();
        Singleton<Log>::instance().disableErrorLogging();
        UlkaSensingUsb_RegOps(&s_noUsb);
        return true;
    }();
    (void)quiet;
    static FuzzProtocol *proto = new FuzzProtocol();
    proto->restart();
    proto->setDriver(new ScriptedDriver(data, size));
    for (size_t steps = 0; steps < size + 16; ++steps) {
        RecvContainer *c = proto->receive();
        if (c == nullptr) {
            break;
        }
        if (c->recvInfo.cmd_id == AdvancedSensingProtocol::PROCESS_IMG_CMD_ID) {
            const ACK::StereoImgData *d = c->recvData.stereoImgData;
            if (d->num_imgs > 4) {
                __builtin_trap();
            }
            touch(d->img_vec[0].image.data, d->num_imgs > 0 ? sizeof(d->img_vec[0].image.data) : 0);
        } else if (c->recvInfo.cmd_id == AdvancedSensingProtocol::PROCESS_VGA_CMD_ID) {
            const ACK::StereoVGAImgData *d = c->recvData.stereoVGAImgData;
            touch(d->img_vec[1], sizeof(d->img_vec[1]));
            // The handler a VGA subscription starts with.
            AdvancedSensing::VGACallback(nullptr, *c, nullptr);
        }
        if (c->recvInfo.cmd_id == 0xFF && proto->getReadLen() < 0) {
            break;
        }
    }
    return 0;
}

}  // namespace
