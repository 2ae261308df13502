// The frame checksums and the payload cipher in bytes per second on 1 KiB and 64 KiB buffers.
// The 32-bit CRC and AES-256 also report their speed as a share of zlib's crc32 and OpenSSL's
// AES-256-ECB over the same bytes ("share" 0.25 = a quarter of the reference's throughput).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "link/internal/aes256.h"
#include "link/internal/crc.h"
#ifdef ULKA_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef ULKA_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Since 131 is odd, i * 131 + 17 modulo 256 takes every byte value once in each run of 256 bytes:
// 17, 148, 23 and so on. The content depends on n alone, so all runs of one size start from the
// same bytes.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 17);
    return v;
}

// Shared by the project's cipher and the OpenSSL runs, so both sides work with the same key.
const uint8_t kKey[AES256_KEY_SIZE] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                       0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                       0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

// Seconds that fn takes over the given number of runs.
template <typename Fn>
double Seconds(int64_t runs, Fn fn) {
    // steady_clock never goes backwards, so a change of the system time during the runs cannot
    // distort the figure.
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < runs; ++i) fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The buffer is built once, before the timed loop, so only calc is measured. DoNotOptimize
// consumes each result; without it the compiler could drop a call whose value nobody reads.
template <typename Calc>
void RunCrc(benchmark::State &state, Calc calc) {
    const auto data = Pattern(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(calc(data.data(), static_cast<uint32_t>(data.size())));
    }
    // Widened to 64 bits before the product: 1,000 passes over 1,024 bytes count as 1,024,000
    // bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc8(benchmark::State &state) { RunCrc(state, UlkaCrc_crc8Calc); }
BENCHMARK(BM_Crc8)->Arg(1024)->Arg(65536);

void BM_CcittCrc16(benchmark::State &state) { RunCrc(state, UlkaCrc_ccittCrc16Calc); }
BENCHMARK(BM_CcittCrc16)->Arg(1024)->Arg(65536);

// The switch must be off before RunCrc starts and is put back to true afterwards, so that
// benchmarks run later are not measured under this setting.
void BM_CcittCrc16Tables(benchmark::State &state) {
    UlkaCrc_allowCarrylessMultiply(false);
    RunCrc(state, UlkaCrc_ccittCrc16Calc);
    UlkaCrc_allowCarrylessMultiply(true);
}
BENCHMARK(BM_CcittCrc16Tables)->Arg(1024)->Arg(65536);

void BM_IbmCrc16(benchmark::State &state) { RunCrc(state, UlkaCrc_ibmCrc16Calc); }
BENCHMARK(BM_IbmCrc16)->Arg(1024)->Arg(65536);

#ifdef ULKA_HAVE_ZLIB
// The project's CRC runs in the library's timed loop; zlib then repeats the same number of passes
// outside it, so zlib's time enters the share but not the reported bytes per second.
void BM_Crc32BesideZlib(benchmark::State &state) {
    const auto data = Pattern(static_cast<size_t>(state.range(0)));
    const auto n = static_cast<uint32_t>(data.size());
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(UlkaCrc_crc32Calc(data.data(), n));
    }
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // zlib's crc32 inverts the start value it is given. Inverting it here first cancels that, so
    // its register begins at ULKA_CRC32_INIT.
    const double zlib = Seconds(static_cast<int64_t>(state.iterations()), [&] {
        benchmark::DoNotOptimize(crc32(ULKA_CRC32_INIT ^ 0xFFFFFFFFu, data.data(), n));
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    // Time over time for equal work: 0.5 s for zlib against 2 s here gives 0.25. A zero time
    // yields 0 instead of a division by zero.
    state.counters["share_of_zlib"] = ours > 0 ? zlib / ours : 0;
}
BENCHMARK(BM_Crc32BesideZlib)->Arg(64)->Arg(1024)->Arg(65536);
#endif

// Block by block in place with one context, as a frame's payload is.
void BM_Aes256Ecb(benchmark::State &state) {
    // Not const, because each pass encrypts the output of the pass before; the number of blocks
    // stays the same.
    auto data = Pattern(static_cast<size_t>(state.range(0)));
    aes256_context ctx;
    aes256_init(&ctx, kKey);
    const auto encryptAll = [&] {
        // The bound admits whole blocks only, so a shorter tail would stay untouched. 1,024 bytes
        // give 64 blocks of 16.
        for (size_t off = 0; off + AES256_BLOCK_SIZE <= data.size(); off += AES256_BLOCK_SIZE) {
            aes256_encrypt_ecb(&ctx, data.data() + off);
        }
        benchmark::DoNotOptimize(data.data());
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) encryptAll();
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    aes256_done(&ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
#ifdef ULKA_HAVE_OPENSSL
    EVP_CIPHER_CTX *evp = EVP_CIPHER_CTX_new();
    // ECB takes no IV, hence the last nullptr. EVP_CIPHER_CTX_free accepts null, so one branch
    // serves both a failed allocation and a failed set-up.
    if (evp == nullptr || EVP_EncryptInit_ex(evp, EVP_aes_256_ecb(), nullptr, kKey, nullptr) != 1) {
        EVP_CIPHER_CTX_free(evp);
        state.SkipWithError("OpenSSL context failed");
        return;
    }
    // The input is whole blocks, so without padding no final call is needed and an output as long
    // as the input is enough.
    EVP_CIPHER_CTX_set_padding(evp, 0);
    std::vector<uint8_t> out(data.size());
    const double ref = Seconds(static_cast<int64_t>(state.iterations()), [&] {
        int len = 0;
        EVP_EncryptUpdate(evp, out.data(), &len, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(out.data());
    });
    EVP_CIPHER_CTX_free(evp);
    state.counters["share_of_openssl"] = ours > 0 ? ref / ours : 0;
#endif
}
BENCHMARK(BM_Aes256Ecb)->Arg(1024)->Arg(65536);

// As a frame's payload is now: the whole run in one call, by the CPU's instructions where it has
// them (hardware 1) or by the computed path (hardware 0).
void BM_Aes256EcbRun(benchmark::State &state) {
    // The counter below reports what this call returned, not what was asked for. It comes before
    // aes256_init, so key set-up and encryption run under the same setting.
    const bool hardware = aes256_allow_hardware(state.range(1) != 0);
    auto data = Pattern(static_cast<size_t>(state.range(0)));
    aes256_context ctx;
    aes256_init(&ctx, kKey);
    for (auto _ : state) {
        // The length is passed in blocks, not bytes: 65,536 bytes become 4,096.
        aes256_encrypt_ecb_blocks(&ctx, data.data(), static_cast<uint32_t>(data.size() / AES256_BLOCK_SIZE));
        benchmark::DoNotOptimize(data.data());
    }
    aes256_done(&ctx);
    // Set back to true whichever setting this run used, for the benchmarks after it.
    aes256_allow_hardware(true);
    state.counters["hardware"] = hardware ? 1 : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256EcbRun)->Args({1024, 1})->Args({1024, 0})->Args({65536, 0});

// Measures the key set-up alone. No byte count is set, so the result is time per call.
void BM_Aes256Init(benchmark::State &state) {
    aes256_context ctx;
    for (auto _ : state) {
        aes256_init(&ctx, kKey);
        benchmark::DoNotOptimize(&ctx);
    }
    aes256_done(&ctx);
}
BENCHMARK(BM_Aes256Init);

#ifdef ULKA_HAVE_OPENSSL
// OpenSSL's own rate under the library's timer, with the same key and pattern. It writes to a
// separate buffer, so its input stays the same in every pass.
void BM_OpenSslAes256Ecb(benchmark::State &state) {
    const auto data = Pattern(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(data.size());
    EVP_CIPHER_CTX *evp = EVP_CIPHER_CTX_new();
    if (evp == nullptr || EVP_EncryptInit_ex(evp, EVP_aes_256_ecb(), nullptr, kKey, nullptr) != 1) {
        EVP_CIPHER_CTX_free(evp);
        state.SkipWithError("OpenSSL context failed");
        return;
    }
    EVP_CIPHER_CTX_set_padding(evp, 0);
    for (auto _ : state) {
        int len = 0;
        EVP_EncryptUpdate(evp, out.data(), &len, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(evp);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslAes256Ecb)->Arg(1024)->Arg(65536);
#endif

}  // namespace
