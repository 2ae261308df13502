#include "ulka/ulka.h"

namespace KRO {
namespace ULKA {

void fillSensingModules(VehicleModuleTable &table) {
    // advancedSensing and the stereo image dispatcher: joined once their modules exist.
    (void)table;
}

}  // namespace ULKA
}  // namespace KRO
