// libFuzzer target for the stereo-image frame assembler: the input is cut into reads (their
// sizes drawn from its first bytes) that a driver hands to the protocol, which assembles and
// unpacks whatever frames they make. AddressSanitizer watches every copy.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/log.h"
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

int failInit(libusb_context **) { return LIBUSB_ERROR_OTHER; }

T_SensingUsbOps noUsb() {
    T_SensingUsbOps ops = *UlkaSensingUsb_LibusbOps();
    ops.init = failInit;
    return ops;
}

const T_SensingUsbOps s_noUsb = noUsb();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        Singleton<Log>::instance().disableStatusLogging();
        Singleton<Log>::instance().disableErrorLogging();
        UlkaSensingUsb_RegOps(&s_noUsb);
        return true;
    }();
    (void)quiet;
    static AdvancedSensingProtocol *proto = new AdvancedSensingProtocol();
    // A fresh assembly for every input, so a crash replays from its input alone.
    proto->init(nullptr, nullptr, false);
    proto->setDriver(new ScriptedDriver(data, size));
    for (size_t steps = 0; steps < size + 16; ++steps) {
        RecvContainer *c = proto->receive();
        if (c == nullptr) {
            break;
        }
        if (c->recvInfo.cmd_id == 1) {
            const ACK::StereoImgData *d = c->recvData.stereoImgData;
            if (d->num_imgs > 4) {
                __builtin_trap();
            }
        }
        if (c->recvInfo.cmd_id == 0xFF && proto->getReadLen() < 0) {
            break;
        }
    }
    return 0;
}
