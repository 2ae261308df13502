// The Vehicle's dispatcher of stereo image frames, written against the advanced-sensing
// facade's handler records so that it serves whichever facade the Vehicle holds.
#ifndef ULKA_IMAGE_DISPATCH_H
#define ULKA_IMAGE_DISPATCH_H

#include <cstdint>

#include "link/log.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

inline constexpr uint8_t STEREO_240P_IMAGES_CMD_ID = 1;
inline constexpr uint8_t STEREO_VGA_IMAGES_CMD_ID = 0x2F;

// Facade: `stereoHandler` and `vgaHandler` (VehicleCallBackHandler), `unsubscribeStereoImages()`
// and `unsubscribeVGAImages()`. A frame without a handler stops its image kind every time; the
// message about it is printed once per process flag.
template <class Facade>
void dispatchStereoImages(Vehicle *vehicle, Facade &facade, RecvContainer *frame, bool &errorPrintedOnce) {
    if (frame == nullptr) return;
    if (frame->recvInfo.cmd_id == STEREO_240P_IMAGES_CMD_ID) {
        if (facade.stereoHandler.callback != nullptr) {
            facade.stereoHandler.callback(vehicle, *frame, facade.stereoHandler.userData);
            return;
        }
        facade.unsubscribeStereoImages();
        if (!errorPrintedOnce) {
            ULKA_ERROR("No callback registered for 240p stereo images.\nThis usually happens when user "
                       "subscribed to images and restart the program without unsubscribing them.\nVehicle "
                       "unsubscribed 240p stereo images automatically.\n");
            errorPrintedOnce = true;
        }
    } else if (frame->recvInfo.cmd_id == STEREO_VGA_IMAGES_CMD_ID) {
        if (facade.vgaHandler.callback != nullptr) {
            facade.vgaHandler.callback(vehicle, *frame, facade.vgaHandler.userData);
            return;
        }
        facade.unsubscribeVGAImages();
        if (!errorPrintedOnce) {
            ULKA_ERROR("No callback registered for VGA stereo images.\nThis usually happens when user "
                       "subscribed to images and restart the program without unsubscribing them.\nVehicle "
                       "unsubscribed VGA stereo images automatically.\n");
            errorPrintedOnce = true;
        }
    }
}

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_IMAGE_DISPATCH_H
