/*
 * Acts as the firewall that fetches a policy file from the program. A registered answer only marks
 * the request in the shared state and wakes a worker thread, because the exchange itself waits for
 * replies. The worker then runs the challenge, the size and digest, the chunked reads and the
 * verdict, each through ask(), and leaves the outcome in the state for the getters. The answers
 * hold that state jointly and may outlive the peer, whereas the thread uses the peer itself and is
 * joined in the destructor.
 */
#include "sim/firewall_peer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

constexpr std::chrono::milliseconds kAnswerWait{1000};

Bytes nonceUpToZero(const Bytes &nonce) {
    Bytes text;
    for (uint8_t b : nonce) {
        if (b == 0) {
            break;
        }
        text.push_back(b);
    }
    return text;
}

}  // namespace

// Returns an empty result when the digest cannot be computed, so callers that compare digests must
// not assume 16 bytes.
Bytes md5(const Bytes &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr) != 1 || n != 16) {
        return {};
    }
    return Bytes(digest, digest + n);
}

bool hasFirewall(const Model &model) { return model.hardware == Model::kx09().hardware; }

FirewallPeer::FirewallPeer(Aircraft &aircraft, Options options)
    : m_aircraft(aircraft), m_options(std::move(options)), m_state(std::make_shared<State>()) {
    if (m_options.chunk == 0) {
        m_options.chunk = 1;  // a read of nothing would never get through the file
    }
    // The XOR always changes the middle byte, so the copy differs from what was given. This has to
    // happen before the thread starts, since exchange() reads the options without a lock.
    if (m_options.corruptCopy && m_options.copy && !m_options.copy->empty()) {
        (*m_options.copy)[m_options.copy->size() / 2] ^= 0x5A;
    }
    std::shared_ptr<State> state = m_state;
    const bool silent = m_options.silent;
    m_aircraft.setAnswer({Link::Acm, 0x3C, 0x40}, [state, silent](const Frame &f) -> Answer {
        if (silent || f.data.empty() || f.data[0] != 3) {
            return std::nullopt;
        }
        {
            std::lock_guard<std::mutex> lk(state->mutex);
            // A flag, not a count: several requests made before the worker looks lead to one
            // exchange, while one arriving during an exchange starts another afterwards.
            state->requested = true;
        }
        state->wake.notify_all();
        return Bytes{0x00};
    });
    // The version request answers the cameras as before, and the firewall's connection check.
    Aircraft *ac = &m_aircraft;
    m_aircraft.setAnswer(cmd::kV1Version, [ac, silent](const Frame &f) -> Answer {
        if (f.receiver == kDeviceFirewall) {
            return silent ? std::nullopt : Answer(Bytes{0x00, 0x01, 0x00, 0x00, 0x00});
        }
        if ((f.receiver & 0x1F) != 1) {
            return std::nullopt;
        }
        Bytes reply = ac->model().cameraVersionReply(f.receiver >> 6);
        return reply.empty() ? std::nullopt : Answer(reply);
    });
    // Started last, because run() needs the options and the state to be in place.
    m_thread = std::thread([this] { run(); });
}

FirewallPeer::~FirewallPeer() {
    {
        std::lock_guard<std::mutex> lk(m_state->mutex);
        // Set under the mutex although it is atomic, so the change cannot fall between the
        // worker's test of its condition and its going to sleep, where the wake-up would be
        // missed.
        m_stop = true;
    }
    m_state->wake.notify_all();
    m_thread.join();
}

size_t FirewallPeer::exchanges() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->exchanges;
}
bool FirewallPeer::challengeAnswered() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->challengeOk;
}
bool FirewallPeer::digestMatched() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->digestOk;
}
uint8_t FirewallPeer::lastVerdict() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->verdict;
}
Bytes FirewallPeer::received() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->received;
}
std::string FirewallPeer::failure() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->failure;
}

void FirewallPeer::run() {
    while (!m_stop) {
        {
            std::unique_lock<std::mutex> lk(m_state->mutex);
            m_state->wake.wait_for(lk, std::chrono::milliseconds(50), [this] { return m_state->requested || m_stop; });
            // A timeout without a request also ends up here and simply goes round again; a stop
            // leaves through the loop condition.
            if (!m_state->requested || m_stop) {
                continue;
            }
            m_state->requested = false;
        }
        const bool done = exchange();
        std::lock_guard<std::mutex> lk(m_state->mutex);
        // Counted for failed exchanges too, and only after the results are stored, so a caller
        // that sees the count rise can read the outcome.
        ++m_state->exchanges;
        if (done) {
            m_state->failure.clear();
        }
    }
}

std::optional<Frame> FirewallPeer::ask(uint8_t cmdId, const Bytes &data) {
    const std::optional<uint16_t> seq = m_aircraft.sendV1(kDeviceFirewall, m_aircraft.programId(), 0x3C, cmdId, data, 2);
    if (!seq) {
        return std::nullopt;
    }
    const uint16_t want = *seq;
    // The sequence number has to match because three different steps share command 0x40; a late
    // answer to an earlier read would otherwise pass for this one.
    return m_aircraft.waitFor(
        [cmdId, want](const Frame &f) { return f.ack && f.is(Link::Acm, 0x3C, cmdId) && f.seq == want; }, kAnswerWait);
}

bool FirewallPeer::exchange() {
    auto fail = [this](const std::string &why) {
        std::lock_guard<std::mutex> lk(m_state->mutex);
        m_state->failure = why;
        return false;
    };

    // Identity challenge: a nonce with a zero byte inside, so only its head counts.
    const Bytes nonce = {'K', 'X', '0', '9', '-', 'n', 'o', 'n', 'c', 'e', 0, 'x', 'y', 'z', '1', '2'};
    std::optional<Frame> a = ask(0x37, nonce);
    if (!a) {
        return fail("no answer to the challenge");
    }
    Bytes expected{0x00};
    const Bytes digest = md5(nonceUpToZero(nonce));
    expected.insert(expected.end(), digest.begin(), digest.end());
    {
        std::lock_guard<std::mutex> lk(m_state->mutex);
        // A wrong answer is only recorded and the exchange goes on; a missing one ends it.
        m_state->challengeOk = a->data == expected;
    }

    // Size and digest.
    a = ask(0x40, Bytes(12, 0));
    // The 23 bytes are the result, two bytes not looked at here, the size at offset 3 and the
    // 16-byte digest from offset 7.
    if (!a || a->data.size() != 23 || a->data[0] != 0) {
        return fail("no size and digest");
    }
    const uint32_t total = getLe32(&a->data[3]);
    const Bytes announced(a->data.begin() + 7, a->data.end());

    // The file, chunk by chunk.
    Bytes file;
    uint16_t seq = 0;
    // Clamped before the cast, since a larger chunk could otherwise wrap to 0 and the loop would
    // never advance.
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(m_options.chunk, 0xFFFFFFFFu));
    for (uint32_t off = 0; off < total;) {
        if (m_stop) {
            return fail("stopped");
        }
        // With 300 bytes and chunks of 128 the reads are 128 at 0, 128 at 128 and 44 at 256. A
        // size of 0 skips the loop and the digest of an empty file is checked.
        const uint32_t len = std::min(chunk, total - off);
        Bytes r(12, 0);
        r[0] = 1;
        putLe16(&r[2], seq);
        putLe32(&r[4], off);
        putLe32(&r[8], len);
        a = ask(0x40, r);
        // A good reply is the result byte, the request's sequence number echoed in two bytes, and
        // exactly the bytes asked for.
        if (!a || a->data.size() != 3 + static_cast<size_t>(len) || a->data[0] != 0 || getLe16(&a->data[1]) != seq) {
            return fail("bad chunk at " + std::to_string(off));
        }
        file.insert(file.end(), a->data.begin() + 3, a->data.end());
        ++seq;
        off += len;
    }

    const Bytes got = md5(file);
    bool ok = got == announced;
    if (m_options.copy) {
        ok = ok && got == md5(*m_options.copy);
    } else if (m_options.corruptCopy) {
        ok = false;  // a spoilt copy never matches what arrived
    }
    {
        // Stored before the verdict is sent, so the results stand even if the verdict is never
        // acknowledged.
        std::lock_guard<std::mutex> lk(m_state->mutex);
        m_state->received = file;
        m_state->digestOk = ok;
        m_state->verdict = ok ? 1 : 255;
    }
    Bytes verdict(12, 0);
    verdict[0] = 2;
    verdict[1] = ok ? 1 : 255;
    a = ask(0x40, verdict);
    if (!a || a->data != Bytes{0x00, 0x00, 0x00, 0x00}) {
        return fail("verdict not acknowledged");
    }
    // True means the exchange ran to its end, not that the file was good: an acknowledged verdict
    // of 255 also clears failure().
    return true;
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
