// libFuzzer target: V1 frames packed back to back, walked by their length fields as the media
// download does: nothing in the run is checked but that each frame lies inside it.
#include "link/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static const T_ProtocolOps ops = link_test::Setup(PROTOCOL_V1);
    std::vector<uint8_t> run(bytes, bytes + size);
    std::vector<uint8_t> data(1024);
    size_t off = 0;
    while (size - off >= 3) {
        uint32_t len = 0;
        link_test::Check(ops.GetFrameLen(run.data() + off, &len) == ULKA_STAT_OK);
        if (len < 13 || len > size - off) break;
        T_CmdInfo info{};
        link_test::Check(ops.Unpack(nullptr, run.data() + off, &info, data.data()) == ULKA_STAT_OK);
        link_test::Check(info.dataLen + 13 == len);
        off += info.dataLen + 13;
    }
    return 0;
}
