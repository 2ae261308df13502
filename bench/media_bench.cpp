// Media download: what the bulk handler delivers into the output file, against a plain copy of
// the same bytes into a mapped file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/platform_tables.h"
#include "payload/internal/file_mgr_impl.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"
#include "sim/frames.h"

using namespace KRO::ULKA;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kFileSize = 3 * 1024 * 1024;
constexpr size_t kPerMessage = 980;
constexpr size_t kMessagesPerFrame = 24;

void registerOs() {
    static const bool done = UlkaPlatform_RegOsalHandler(UlkaLinux_Tables().osal) == ULKA_STAT_OK;
    (void)done;
}

Bytes fileMessage(uint32_t seq, bool last, const uint8_t *body, size_t n, const Bytes &prefix) {
    Bytes m = {0x4A, 0x21, 0, 0, 0xE7, 0x03};
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(seq >> (8 * i)));
    m.insert(m.end(), prefix.begin(), prefix.end());
    m.insert(m.end(), body, body + n);
    m[2] = static_cast<uint8_t>(m.size());
    m[3] = static_cast<uint8_t>((m.size() >> 8) | (last ? 0x10 : 0));
    return m;
}

// The bulk payloads of one file, as the camera sends them.
std::vector<Bytes> payloads(const Bytes &content) {
    Bytes desc(13, 0);
    const uint32_t size = static_cast<uint32_t>(content.size() + 13);
    std::memcpy(desc.data() + 4, &size, 4);
    std::vector<Bytes> out(1);
    uint32_t seq = 0;
    for (size_t pos = 0; pos < content.size(); pos += kPerMessage, ++seq) {
        const size_t n = std::min(kPerMessage, content.size() - pos);
        sim::V1Fields f;
        f.sender = 1;
        f.receiver = 2;
        f.cmdId = 0x27;
        const Bytes v1 = *sim::encodeV1(f, fileMessage(seq, pos + n >= content.size(), content.data() + pos, n,
                                                       seq == 0 ? desc : Bytes()));
        if (seq != 0 && seq % kMessagesPerFrame == 0) out.emplace_back();
        out.back().insert(out.back().end(), v1.begin(), v1.end());
    }
    return out;
}

void onFile(E_UlkaStat, void *done) { *static_cast<bool *>(done) = true; }

double cpuMs(const timeval &t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// The process's user and kernel CPU per iteration beside the total: the page faults and the
// writeback are the kernel's part and the same for every writer of the mapping, the user part is
// what the handler itself adds.
class CpuSplit {
public:
    CpuSplit() { getrusage(RUSAGE_SELF, &start_); }
    void report(benchmark::State &state) const {
        rusage end{};
        getrusage(RUSAGE_SELF, &end);
        const double n = static_cast<double>(state.iterations());
        state.counters["user_ms"] = (cpuMs(end.ru_utime) - cpuMs(start_.ru_utime)) / n;
        state.counters["sys_ms"] = (cpuMs(end.ru_stime) - cpuMs(start_.ru_stime)) / n;
    }

private:
    rusage start_{};
};

void BM_DownloadThroughHandler(benchmark::State &state) {
    registerOs();
    const Bytes content(kFileSize, 0x5A);
    const std::vector<Bytes> bulk = payloads(content);
    FileMgrImpl mgr(nullptr);
    const std::string path = "/tmp/ulka-media-bench-" + std::to_string(getpid()) + ".bin";
    const CpuSplit cpu;
    for (auto _ : state) {
        unlink(path.c_str());
        bool done = false;
        mgr.startReqFileData(ULKA_COMMAND_DEVICE_TYPE_CAMERA, 0, 1, path, onFile, &done);
        for (const Bytes &p : bulk) {
            T_CmdInfo info{};
            info.dataLen = static_cast<uint32_t>(p.size());
            FileMgrImpl::downloadFileAckCB(nullptr, &info, p.data(), &mgr);
        }
        if (!done) state.SkipWithError("download did not finish");
    }
    cpu.report(state);
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_DownloadThroughHandler)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain copy; with `reserve`, the disk space is taken before the mapping as the handler does
// (posix_fallocate), so that the two differ only in what the handler does per message.
void BM_MemcpyIntoMappedFile(benchmark::State &state, bool reserve) {
    const Bytes content(kFileSize, 0x5A);
    const std::string path = "/tmp/ulka-media-bench-copy-" + std::to_string(getpid()) + ".bin";
    const CpuSplit cpu;
    for (auto _ : state) {
        unlink(path.c_str());
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || ftruncate(fd, kFileSize) != 0 || (reserve && posix_fallocate(fd, 0, kFileSize) != 0)) {
            state.SkipWithError("cannot create the file");
            break;
        }
        auto *map = static_cast<uint8_t *>(mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        for (size_t pos = 0; pos < kFileSize; pos += kPerMessage) {
            std::memcpy(map + pos, content.data() + pos, std::min(kPerMessage, kFileSize - pos));
        }
        fsync(fd);
        munmap(map, kFileSize);
        close(fd);
    }
    cpu.report(state);
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK_CAPTURE(BM_MemcpyIntoMappedFile, plain, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MemcpyIntoMappedFile, reserved, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
