#include "ulka/ulka.h"

namespace KRO {
namespace ULKA {

void fillKivModules(VehicleModuleTable &table) {
    // kivServer: joined once their modules exist.
    (void)table;
}

}  // namespace ULKA
}  // namespace KRO
