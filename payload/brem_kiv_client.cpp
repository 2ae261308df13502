// Where a payload-SDK device gets the pipeline client of its slot (KX09 aircraft only).
#include <new>

#include "kiv/kiv_pipeline.h"
#include "payload/brem_module.h"

namespace KRO {
namespace ULKA {

KivClient *bremCreateKivClient(PayloadIndexType index) {
    return new (std::nothrow) KivClient(static_cast<KIV::SlotType>(index));
}

void bremDestroyKivClient(KivClient *client) { delete client; }

}  // namespace ULKA
}  // namespace KRO
