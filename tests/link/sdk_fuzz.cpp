// libFuzzer target: the SDK frame assembler and Unpack on arbitrary bytes, with a key set and
// four requests waiting, so that encrypted frames and acknowledgements get past their checks.
#include <cstring>

#include "link/internal/crc.h"
#include "link/fuzz_common.h"
#include "link/internal/protocol_sdk.h"
#include "link/internal/ulka_le.h"
#include "link/request.h"

namespace {

const char *const kKeyText = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

void WaitForFourAnswers(const T_ProtocolOps &ops, void *handle) {
    uint8_t buf[64];
    const uint8_t data = 1;
    for (uint16_t seq = 0; seq < 4; ++seq) {
        T_CmdInfo req = UlkaRequest_Make(ULKA_ROUTE_FC_UART, 0, 0, 0x01, static_cast<uint8_t>(seq), 1,
                                         ULKA_COMMAND_NEED_ACK_FINISH_ACK);
        req.seqNum = seq;
        uint32_t len = 0;
        link_test::Check(ops.Pack(handle, buf, sizeof(buf), &len, &req, &data) == ULKA_STAT_OK);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static const T_ProtocolOps ops = [] {
        T_ProtocolOps o = link_test::Setup(PROTOCOL_SDK);
        link_test::Check(UlkaProtocol_setSdkKey(kKeyText) == ULKA_STAT_OK);
        return o;
    }();
    void *handle = nullptr;
    link_test::Check(ops.Init(&handle) == ULKA_STAT_OK);
    WaitForFourAnswers(ops, handle);

    link_test::FeedAndUnpack(ops, handle, bytes, size, 1024);

    // The same bytes as one frame whose start byte and checks are put right, so that any header
    // (length, session, padding, encryption) reaches Unpack.
    if (size >= 12) {
        std::vector<uint8_t> f(bytes, bytes + size);
        f[0] = 0xAA;
        UlkaLe_Put16(&f[10], UlkaCrc_ibmCrc16Calc(f.data(), 10));
        const uint32_t len = UlkaLe_Get16(&f[1]) & 0x3FF;
        if (len >= 16 && len <= f.size()) {
            UlkaLe_Put32(&f[len - 4], UlkaCrc_crc32Calc(f.data(), len - 4));
        }
        link_test::FeedAndUnpack(ops, handle, f.data(), f.size(), 1024);
    }

    link_test::Check(ops.Deinit(handle) == ULKA_STAT_OK);
    return 0;
}
