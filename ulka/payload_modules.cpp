#include "ulka/ulka.h"

namespace KRO {
namespace ULKA {

void fillPayloadModules(VehicleModuleTable &table) {
    // camera, gimbal, cameraManager, bremManager, gimbalManager: joined once their modules exist.
    (void)table;
}

}  // namespace ULKA
}  // namespace KRO
