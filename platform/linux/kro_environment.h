// The user configuration of the Linux host: which serial device and baud rate reach the flight
// controller, and which serial device is the aircraft's USB ACM port.
//
// UserConfig.txt holds one "key : value" line per setting; the key stands at the start of its
// line, white space around the colon is optional, the value ends at the next white space:
//
//     device : /dev/ttyUSB0
//     baudrate : 921600
//     acm_port : /dev/ttyACM0
//
// `device` and `baudrate` are required, `acm_port` is optional (without it every feature that
// needs the USB link is unavailable). Messages about the file go to standard output.
#ifndef KRO_ENVIRONMENT_H
#define KRO_ENVIRONMENT_H

#include <cstdint>
#include <string>

namespace KRO {
namespace ULKA {

class KRO_Environment {
public:
    // Reads the file at once; getConfigResult() tells whether it was usable.
    explicit KRO_Environment(const std::string &config_file_path);
    ~KRO_Environment();

    // The current directory, "/" and the name, when that names a readable regular file;
    // otherwise the empty string.
    static std::string findFile(std::string file);

    // True when the file was read and holds both `device` and `baudrate`.
    bool parse(std::string config_file_path);

    std::string getDevice() const { return device; }
    unsigned int getBaudrate() const { return baudrate; }
    std::string getDeviceAcm() const { return device_acm; }
    unsigned int getACMDefaultBaudrate() const { return 921600; }
    bool getConfigResult() const { return config_read_result; }
    // Why the file was refused ("device path ... is longer than ..."), empty when it was read.
    std::string getConfigProblem() const { return config_problem; }
    std::string getSampleCase() const { return sample_case; }

    void setDeviceAcm(std::string acm_path) { device_acm = std::move(acm_path); }
    void setSampleCase(std::string sample_case_text) { sample_case = std::move(sample_case_text); }

    // The longest device path a configuration line may name.
    static constexpr std::size_t maxDevicePathLength = 19;

private:
    std::string config_file_path;
    std::string device;
    uint32_t baudrate;
    bool config_read_result;
    std::string config_problem;
    std::string device_acm;
    std::string sample_case;
};

// True when the path names a regular file that opens for reading. Device nodes are never
// opened: opening a serial port can reset the board behind it.
bool isReadableRegularFile(const std::string &path);

// The process's current directory; false when it cannot be read.
bool currentDirectory(std::string &directory);

}  // namespace ULKA
}  // namespace KRO

#endif  // KRO_ENVIRONMENT_H
