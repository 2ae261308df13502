// libFuzzer target: the V1 frame assembler and Unpack on arbitrary bytes.
#include "link/internal/crc.h"
#include "link/fuzz_common.h"
#include "link/internal/ulka_le.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static const T_ProtocolOps ops = link_test::Setup(PROTOCOL_V1);
    link_test::FeedAndUnpack(ops, nullptr, bytes, size, 1024);

    // The same bytes as one frame with its start byte and checks put right.
    if (size >= 4) {
        std::vector<uint8_t> f(bytes, bytes + size);
        f[0] = 0x55;
        f[3] = UlkaCrc_crc8Calc(f.data(), 3);
        const uint32_t len = UlkaLe_Get16(&f[1]) & 0x3FF;
        if (len >= 13 && len <= f.size()) {
            UlkaLe_Put16(&f[len - 2], UlkaCrc_ccittCrc16Calc(f.data(), len - 2));
        }
        link_test::FeedAndUnpack(ops, nullptr, f.data(), f.size(), 1024);
    }
    return 0;
}
