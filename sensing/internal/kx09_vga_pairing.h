// The KX09 VGA pairing handler, kept apart from the facade's public header: perception calls it
// with each front-camera image, and the fuzz target calls it the same way.
#ifndef ULKA_SENSING_KX09_VGA_PAIRING_H
#define ULKA_SENSING_KX09_VGA_PAIRING_H

#include <cstdint>

#include "sensing/perception.h"

namespace KRO {
namespace ULKA {

// userData is the PushBinding<VehicleCallBack> of the VGA subscription. Two images of 640x480
// with the same direction, index and time stamp make a pair, which goes to the bound callback;
// the pair lives in one process-wide record, so images must come from one thread.
void KX09VGAHandleCB(Perception::ImageInfoType info, uint8_t *imageRawBuffer, int bufferLen, void *userData);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SENSING_KX09_VGA_PAIRING_H
