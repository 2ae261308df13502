// How much of a clean unreliable transfer arrives between two whole pipeline stacks over an
// in-memory wire: the messages of the faulty-wire table (1 byte to 17 full packets), written
// back to back. On an idle machine every packet arrives and every read is one whole message;
// under load a queue that stays full or a reader pause longer than the transfer's own splits or
// loses packets, which the unreliable transfer allows, so the figures live here and not in a test.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kiv/internal/kiv_trans.h"
#include "kiv/kiv_pair.h"

using namespace kiv_pair;

namespace {

const uint32_t kPayload = KIV_PACKET_MAX_PAYLOAD;

std::vector<uint32_t> MessageSizes() { return {200000, 1, kPayload, kPayload + 1, 3 * kPayload + 100, 5000, 17 * kPayload}; }

void BM_UnreliableCleanDelivery(benchmark::State &state) {
    std::vector<std::vector<uint8_t>> messages;
    uint32_t seed = 1;
    size_t total = 0;
    for (uint32_t n : MessageSizes()) {
        messages.push_back(Pattern(n, seed++));
        total += n;
    }
    double bytesShare = 0, wholeShare = 0;
    int runs = 0;
    for (auto _ : state) {
        StackPair pair;
        if (!pair.up(20000)) {
            state.SkipWithError("stacks did not link");
            return;
        }
        ChannelPair ch;
        if (Connect(pair, KIV_TRANS_UNRELIABLE, 42, &ch) != 0) {
            state.SkipWithError("no channel");
            return;
        }
        std::atomic<bool> writerDone{false};
        std::atomic<bool> readerDone{false};
        std::vector<std::vector<uint8_t>> reads;
        std::thread reader([&] {
            std::vector<uint8_t> buf(17 * kPayload + 4096);
            int64_t quietSince = -1;
            size_t got = 0;
            // A split message takes more reads than there are messages, so read until all bytes
            // are in or the line has been quiet for a while.
            while (got < total) {
                int32_t r = kiv_read_channel(ch.server, buf.data(), (uint32_t)buf.size());
                if (r > 0) {
                    reads.emplace_back(buf.begin(), buf.begin() + r);
                    got += (size_t)r;
                    quietSince = -1;
                    continue;
                }
                if (r != KIV_RET_TIMEOUT && r != KIV_RET_NOT_READY) break;
                if (writerDone.load()) {
                    if (quietSince < 0) quietSince = NowMs();
                    if (NowMs() - quietSince > 4000) break;
                }
                if (r == KIV_RET_NOT_READY) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            readerDone = true;
        });
        for (const auto &m : messages) kiv_write_channel(ch.client, m.data(), (uint32_t)m.size());
        writerDone = true;
        // An unreliable read waits on while the channel is up, so a reader still waiting for
        // lost bytes is ended by closing the channel.
        if (!kiv_test::WaitFor([&] { return readerDone.load(); }, 8000)) kiv_close_channel(ch.client);
        reader.join();
        size_t bytes = 0, whole = 0;
        for (size_t i = 0; i < reads.size(); i++) {
            bytes += reads[i].size();
            for (const auto &m : messages) {
                if (reads[i] == m) whole++;
            }
        }
        bytesShare += (double)bytes / (double)total;
        wholeShare += (double)whole / (double)messages.size();
        runs++;
        Teardown(pair, &ch);
    }
    if (runs > 0) {
        state.counters["bytes_delivered_share"] = bytesShare / runs;
        state.counters["whole_messages_share"] = wholeShare / runs;
    }
}

}  // namespace

BENCHMARK(BM_UnreliableCleanDelivery)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
