// The user configuration file that points the tool at the simulated aircraft's lines.
#ifndef ULKA_SIM_USER_CONFIG_H
#define ULKA_SIM_USER_CONFIG_H

#include <string>

namespace KRO {
namespace ULKA {
namespace sim {

constexpr size_t kConfigValueMax = 19;  // the tool reads at most this many characters of a path

struct UserConfig {
    std::string device;   // flight-controller serial line
    unsigned baudrate = 921600;
    std::string acmPort;  // empty: no USB ACM line
};

std::string userConfigText(const UserConfig &cfg);

// Writes `dir`/UserConfig.txt through a temporary file and a rename, so a symbolic link of that
// name is replaced rather than followed. False with a reason when a path is too long or a write
// fails.
bool writeUserConfig(const std::string &dir, const UserConfig &cfg, std::string *writtenPath,
                     std::string *error);

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif
