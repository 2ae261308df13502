// libFuzzer target: the USB multi-channel assembler and Unpack on arbitrary bytes, with an
// assembler buffer far smaller than the header's lengths can name.
#include <cstring>

#include "link/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static const T_ProtocolOps ops = link_test::Setup(PROTOCOL_USBMC);
    link_test::FeedAndUnpack(ops, nullptr, bytes, size, 4096);

    // The same bytes with the magic in place, so that any header is taken.
    if (size >= 4) {
        std::vector<uint8_t> f(bytes, bytes + size);
        const uint8_t magic[4] = {0x55, 0x50, 0x05, 0x55};
        std::memcpy(f.data(), magic, sizeof(magic));
        link_test::FeedAndUnpack(ops, nullptr, f.data(), f.size(), 4096);
    }
    return 0;
}
