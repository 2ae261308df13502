#include "ulka/ulka.h"

namespace KRO {
namespace ULKA {

void fillHealthModules(VehicleModuleTable &table) {
    // kroHms: joined once their modules exist.
    (void)table;
}

}  // namespace ULKA
}  // namespace KRO
