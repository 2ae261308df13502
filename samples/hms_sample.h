// HMSSample: health monitoring on a KX09 aircraft.
//
//   HMSSample sample(vehicle);
//   sample.subscribeFlightStatus(0);      // alarm texts follow the flight status
//   sample.subscribeHMSInf(true, 1000);
//   ...                                    // pushes arrive and are logged
//   sample.printAllError();                // the latest push, record by record
//   sample.subscribeHMSInf(false, 1000);
//   sample.unsubscribeFlightStatus(0);
//
// On other aircraft the vehicle has no health monitoring: the operations that need it log
// that and fail.
#ifndef ULKA_SAMPLES_HMS_SAMPLE_H
#define ULKA_SAMPLES_HMS_SAMPLE_H

#include <cstdint>
#include <string>

namespace KRO {
namespace ULKA {

class Vehicle;

class HMSSample {
public:
    explicit HMSSample(Vehicle *vehicle);
    ~HMSSample();

    std::string getHMSVersion();
    bool subscribeHMSInf(bool enable, uint32_t timeOutMs);
    bool subscribeFlightStatus(const int pkgIndex);
    bool unsubscribeFlightStatus(const int pkgIndex);
    uint8_t getFlightStatus();
    void printAllError();

private:
    Vehicle *vehicle;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SAMPLES_HMS_SAMPLE_H
