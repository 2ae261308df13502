// A first application on the installed SDK: starts the vehicle from a configuration file, prints
// the aircraft's serial number, follows its flight status for a few seconds and tears down.
#include <cstdio>
#include <exception>

#include "link/linker.h"
#include "link/platform.h"
#include "platform/linux/linux_setup.h"
#include "vehicle/ack.h"
#include "vehicle/data_subscription.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;

int main() {
    Linker *linker = nullptr;
    bool ok = false;
    try {
        LinuxSetup setup("UserConfig.txt");  // throws when the file is missing or malformed
        linker = setup.linker;
        Vehicle *vehicle = setup.getVehicle();
        if (vehicle == nullptr) {
            return 1;
        }
        std::printf("Serial number: %s\n", vehicle->getHwSerialNum());

        DataSubscription *telemetry = vehicle->subscribe;
        Telemetry::TopicName topics[] = {Telemetry::TOPIC_STATUS_FLIGHT};
        ok = ACK::getError(telemetry->verify(1)) == ACK::SUCCESS &&
             telemetry->initPackageFromTopicList(0, 1, topics, false, 10) &&
             ACK::getError(telemetry->startPackage(0, 1)) == ACK::SUCCESS;
        for (int second = 0; ok && second < 3; ++second) {
            Platform::instance().taskSleepMs(1000);
            std::printf("Flight status: %d\n", telemetry->getValue<Telemetry::TOPIC_STATUS_FLIGHT>());
        }
        ok = ACK::getError(telemetry->removePackage(0, 1)) == ACK::SUCCESS && ok;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    delete linker;  // the set-up has taken its Vehicle with it; the link goes last
    return ok ? 0 : 1;
}
