// libFuzzer target: the check of a received packet on arbitrary bytes, in a buffer exactly as
// long as the input, so that any read past what the header may name is caught.
#include <cstring>
#include <vector>

#include "kiv/fuzz_env.h"
#include "kiv/internal/kiv_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    kiv_test::Setup();
    std::vector<uint8_t> buf(bytes, bytes + size);
    for (uint32_t room : {4096u, 57344u, static_cast<uint32_t>(size)}) {
        uint32_t total = 0;
        if (kiv_packet_check_header(buf.data(), static_cast<uint32_t>(buf.size()), room, &total) != KIV_RET_SUCCESS) {
            continue;
        }
        if (total < KIV_PACKET_HEADER_LEN || total > room) abort();
        if (total <= buf.size()) {
            std::vector<uint8_t> exact(buf.begin(), buf.begin() + total);
            kiv_packet_check_crc(exact.data(), total);
        }
    }
    return 0;
}
