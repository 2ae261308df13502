/*
 * Renders a UserConfig as key and value lines and stores them in UserConfig.txt in one step. The
 * text goes into a uniquely named temporary file in the same directory, which is renamed over the
 * target only once it is complete. A failure along the way removes the temporary file and leaves
 * an existing configuration as it was.
 */
#include "sim/user_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace KRO {
namespace ULKA {
namespace sim {

std::string userConfigText(const UserConfig &cfg) {
    std::string s = "device : " + cfg.device + "\n" + "baudrate : " + std::to_string(cfg.baudrate) + "\n";
    if (!cfg.acmPort.empty()) {
        s += "acm_port : " + cfg.acmPort + "\n";
    }
    return s;
}

bool writeUserConfig(const std::string &dir, const UserConfig &cfg, std::string *writtenPath,
                     std::string *error) {
    auto fail = [error](const std::string &why) {
        if (error) {
            *error = why;
        }
        return false;
    };
    if (cfg.device.empty() || cfg.device.size() > kConfigValueMax || cfg.acmPort.size() > kConfigValueMax) {
        return fail("device paths must hold 1 to 19 characters");
    }
    const std::string base = dir.empty() ? std::string(".") : dir;
    const std::string path = base + "/UserConfig.txt";
    std::string tmpl = base + "/.UserConfig.txt.XXXXXX";
    const int fd = mkstemp(&tmpl[0]);
    if (fd < 0) {
        return fail("cannot create a file in " + base + ": " + std::strerror(errno));
    }
    const std::string text = userConfigText(cfg);
    size_t done = 0;
    while (done < text.size()) {
        // write may take only a part of the text, so the loop goes on from done, and a call
        // interrupted by a signal is repeated.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Copied first, as close and unlink may change errno.
            const std::string why = std::strerror(errno);
            close(fd);
            unlink(tmpl.c_str());
            return fail("cannot write " + tmpl + ": " + why);
        }
        done += static_cast<size_t>(n);
    }
    // mkstemp creates the file readable by its owner alone.
    fchmod(fd, 0644);
    if (close(fd) != 0 || rename(tmpl.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        unlink(tmpl.c_str());
        return fail("cannot write " + path + ": " + why);
    }
    if (writtenPath) {
        *writtenPath = path;
    }
    return true;
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
