// One pseudo-terminal pair standing in for a serial line: the aircraft keeps the master side,
// the companion computer opens the slave path as if it were a serial device.
#ifndef ULKA_SIM_PTY_H
#define ULKA_SIM_PTY_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace KRO {
namespace ULKA {
namespace sim {

class PtyPair {
public:
    PtyPair() = default;
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    // Opens a new pair, both sides raw; false with errno-derived text in error().
    bool open();
    // Closes both sides: a reader on the slave sees the line hang up.
    void close();

    bool isOpen() const { return m_master >= 0; }
    int master() const { return m_master; }  // non-blocking
    const std::string &slavePath() const { return m_path; }
    const std::string &error() const { return m_error; }
    // Writes into the line as the companion computer would, behind whatever it wrote before.
    bool writeAsPeer(const uint8_t *data, size_t len);

private:
    int m_master = -1;
    // Held open so the line keeps its raw settings and the master never reads a hang-up while
    // the companion computer has the port closed.
    int m_slaveKeep = -1;
    std::string m_path;
    std::string m_error;
};

// Raw 8-bit, no echo, no line discipline; the speed is set because the peer reads it back.
bool makeRaw(int fd, unsigned baud);

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif
