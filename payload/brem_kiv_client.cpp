// Where a payload-SDK device gets its pipeline client. The pipeline objects are not part of the
// build yet, so no client is made and getKivClient answers ReqNotSupported on every aircraft;
// once they are, these two create KivClient(slot of the position) and delete it.
#include "payload/brem_module.h"

namespace KRO {
namespace ULKA {

KivClient *bremCreateKivClient(PayloadIndexType index) {
    (void)index;
    return nullptr;
}

void bremDestroyKivClient(KivClient *client) { (void)client; }

}  // namespace ULKA
}  // namespace KRO
