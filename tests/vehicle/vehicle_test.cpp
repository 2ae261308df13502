/*
 * Exercises a Vehicle that has not been brought up: its defaults, the hardware and firmware
 * queries, the command-set support table, the legacy linker and the routing of image frames. Most
 * tests pass a null linker and write versionData directly, so the queries answer from that record
 * alone. The image tests hand dispatchStereoImages a fake facade whose handlers report back
 * through their user data. Where log text is compared, the Linux tables are registered before
 * output is captured.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/log.h"
#include "vehicle/internal/image_dispatch.h"
#include "vehicle/vehicle.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;

namespace {

// Clearing the whole field first matters because one vehicle is reused over several cases: "RQ25"
// written over "RQ251" must leave no "1" behind. The copy stops one byte short of the field, so
// the last byte stays zero however long the text is.
void setHardware(Vehicle &v, const char *hw, FirmWare fw) {
    std::memset(v.versionData.hwVersion, 0, sizeof v.versionData.hwVersion);
    std::strncpy(v.versionData.hwVersion, hw, sizeof v.versionData.hwVersion - 1);
    v.versionData.fwVersion = fw;
}

TEST(Vehicle, NewVehicleHasNoModulesAndDefaults) {
    Linker linker(42);
    Vehicle v(&linker);
    EXPECT_EQ(v.linker, &linker);
    // The pointers have different types, so they are collected as untyped ones for a single loop.
    // A module pointer added to Vehicle is covered only once it is listed here.
    const void *modules[] = {v.legacyLinker,     v.subscribe,     v.broadcast,     v.control,
                             v.camera,           v.gimbal,        v.mfio,          v.mobileDevice,
                             v.missionManager,   v.waypointV2Mission, v.hardSync,  v.payloadDevice,
                             v.cameraManager,    v.flightController,  v.bremManager, v.gimbalManager,
                             v.kroHms,           v.kivServer,     v.advancedSensing, v.kroBattery,
                             v.firewall,         v.sendHeartbeatToFCHandle};
    for (const void *m : modules) EXPECT_EQ(m, nullptr);
    EXPECT_FALSE(v.getEncryption());
    EXPECT_FALSE(v.advSensingErrorPrintOnce);
    EXPECT_EQ(v.wait_timeout, 1000);
    // The support table has to start zeroed, because the "empty table" cases further down rely on
    // an unfilled table refusing nothing.
    for (const auto &row : v.cmd_setSupportMatrix) {
        EXPECT_EQ(row.cmdSet, 0);
        EXPECT_EQ(row.fwVersion, 0u);
    }
    v.setEncryption(true);
    EXPECT_TRUE(v.getEncryption());
}

TEST(Vehicle, ModelTestsReadHardwareAndFirmware) {
    struct Case {
        const char *hw;
        FirmWare fw;
        bool kx07v2, kx09, kx04, kx02;
    };
    const Case cases[] = {
        {"RQ252", Version::FW(3, 4, 1, 20), true, false, false, false},
        {"RQ252XYZ", 0, true, false, false, false},
        {"RQ253", Version::FW(3, 4, 1, 20), false, true, false, false},
        {"RQ251", Version::FW(3, 4, 1, 20), false, false, false, false},
        {"RQ25", 0, false, false, false, false},
        {"KX04", Version::FW(3, 1, 10, 0), false, false, true, false},
        {"KX04", Version::FW(3, 2, 10, 0), false, false, false, false},
        {"RQ781V3", Version::FW(3, 2, 15, 62), false, false, false, true},
        {"RQ781", Version::FW(3, 2, 15, 62), false, false, false, false},
    };
    Vehicle v(nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hw);
        setHardware(v, c.hw, c.fw);
        EXPECT_EQ(v.isKX07V2(), c.kx07v2);
        EXPECT_EQ(v.isKX09(), c.kx09);
        EXPECT_EQ(v.isKX04(), c.kx04);
        EXPECT_EQ(v.isLegacyKX02(), c.kx02);
        EXPECT_STREQ(v.getHwVersion(), c.hw);
        EXPECT_EQ(v.getFwVersion(), c.fw);
    }
    v.setVersion(Version::FW(1, 2, 3, 4));
    EXPECT_EQ(v.getFwVersion(), Version::FW(1, 2, 3, 4));
}

TEST(Vehicle, SerialNumberIsAlwaysTerminated) {
    Vehicle v(nullptr);
    // Sixteen characters fill the serial field and leave no room for a zero byte, and hwVersion
    // lies directly behind it. A getter that handed out the raw field would read on and yield
    // "ABCDEFGHIJKLMNOPRQ252".
    std::memcpy(v.versionData.hw_serial_num, "ABCDEFGHIJKLMNOP", 16);
    std::memcpy(v.versionData.hwVersion, "RQ252", 6);
    EXPECT_STREQ(v.getHwSerialNum(), "ABCDEFGHIJKLMNOP");
    // All 16 bytes are replaced, five letters and eleven zeros, so nothing of the longer serial
    // remains and the text must end at the first zero.
    std::memcpy(v.versionData.hw_serial_num, "SHORT\0\0\0\0\0\0\0\0\0\0\0", 16);
    EXPECT_STREQ(v.getHwSerialNum(), "SHORT");
}

TEST(Vehicle, CommandSetSupportFollowsTableAndFirmware) {
    struct Case {
        const char *name;
        bool matrix;
        const char *hw;
        FirmWare fw;
        uint8_t set;
        bool supported;
    };
    const Case cases[] = {
        {"empty table: subscription on KX09", false, "RQ253", Version::FW(3, 4, 1, 20), 0x0B, true},
        {"empty table: virtual RC on old firmware", false, "RQ253", Version::FW(3, 4, 1, 20), 0x05, true},
        {"empty table: subscription on 3.1.10.0", false, "RQ253", Version::FW(3, 1, 10, 0), 0x0B, true},
        {"table: subscription on 3.1.10.0", true, "RQ253", Version::FW(3, 1, 10, 0), 0x0B, false},
        {"table: hardware sync on 3.1.10.0", true, "RQ253", Version::FW(3, 1, 10, 0), 0x04, false},
        {"table: MFIO on 3.1.10.0", true, "RQ253", Version::FW(3, 1, 10, 0), 0x09, false},
        {"table: subscription on KX09", true, "RQ253", Version::FW(3, 4, 1, 20), 0x0B, true},
        {"table: subscription on legacy KX02", true, "RQ781V3", Version::FW(3, 2, 15, 62), 0x0B, false},
        {"table: virtual RC needs 3.1.10.0", true, "RQ253", Version::FW(3, 4, 1, 20), 0x05, false},
        {"table: virtual RC on 3.1.10.0", true, "RQ253", Version::FW(3, 1, 10, 0), 0x05, true},
        {"table: control always", true, "RQ253", Version::FW(3, 1, 10, 0), 0x01, true},
        {"table: a set in no row", true, "RQ253", Version::FW(3, 1, 10, 0), 0x42, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new vehicle per case keeps a table filled by one case from reaching the next.
        Vehicle v(nullptr);
        setHardware(v, c.hw, c.fw);
        if (c.matrix) v.initCMD_SetSupportMatrix();
        EXPECT_EQ(v.isCmdSetSupported(c.set), c.supported);
    }
}

TEST(Vehicle, SupportTableRowsAndEmptyRowSix) {
    Vehicle v(nullptr);
    v.initCMD_SetSupportMatrix();
    const uint8_t sets[10] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x09, 0x0B, 0x21};
    const FirmWare m = Version::FW(3, 1, 10, 0), e = Version::FW(3, 2, 36, 6);
    const FirmWare fws[10] = {m, m, m, m, e, m, 0, e, e, m};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(v.cmd_setSupportMatrix[i].cmdSet, sets[i]) << i;
        EXPECT_EQ(v.cmd_setSupportMatrix[i].fwVersion, fws[i]) << i;
    }
}

TEST(Vehicle, SecondLegacyLinkerCreationKeepsTheFirst) {
    vehicle_test::registerLinuxTables();
    Log &log = Singleton<Log>::instance();
    // The expected message is a debug one, and the log is a shared singleton, so the setting is
    // switched back at the end for the tests that follow.
    log.enableDebugLogging();
    Linker linker(42);
    Vehicle v(&linker);
    ASSERT_TRUE(v.initLegacyLinker());
    LegacyLinker *first = v.legacyLinker;
    // Capture starts after the first creation, which keeps that call's own messages out of the
    // exact comparison below.
    vehicle_test::LiveStdout out;
    EXPECT_TRUE(v.initLegacyLinker());
    EXPECT_EQ(v.legacyLinker, first);
    EXPECT_EQ(out.messages("DEBUG"), std::vector<std::string>{"vehicle->legacyLinker already initalized!"});
    log.disableDebugLogging();
}


// Stands in for the advanced-sensing facade: its two handler records and unsubscriptions.
struct FakeFacade {
    // A null callback means that no handler is registered. The dispatcher is used with this type
    // in place of the real facade, so these member names must stay the ones it refers to.
    VehicleCallBackHandler stereoHandler{nullptr, nullptr};
    VehicleCallBackHandler vgaHandler{nullptr, nullptr};
    int stereoUnsubscribed = 0;
    int vgaUnsubscribed = 0;
    void unsubscribeStereoImages() { ++stereoUnsubscribed; }
    void unsubscribeVGAImages() { ++vgaUnsubscribed; }
};

// Filled by record through the user-data pointer, so it must outlive the dispatch calls. The count
// adds up, while the other two fields show the latest call only.
struct Delivery {
    int calls = 0;
    Vehicle *vehicle = nullptr;
    uint8_t cmdId = 0;
};

// The cast has no check behind it: a handler record that names this function must carry the
// address of a Delivery.
void record(Vehicle *vehicle, RecvContainer frame, UserData userData) {
    auto *d = static_cast<Delivery *>(userData);
    ++d->calls;
    d->vehicle = vehicle;
    d->cmdId = frame.recvInfo.cmd_id;
}

RecvContainer imageFrame(uint8_t cmdId) {
    RecvContainer f{};
    f.recvInfo.cmd_id = cmdId;
    return f;
}

// Compared as one complete log message, line breaks included, so a change of wording in the
// dispatcher has to be repeated here.
const char kStereoMissing[] =
    "No callback registered for 240p stereo images.\nThis usually happens when user subscribed to images and "
    "restart the program without unsubscribing them.\nVehicle unsubscribed 240p stereo images automatically.";

TEST(ImageDispatch, FramesReachTheirHandlersOnce) {
    Vehicle v(nullptr);
    FakeFacade facade;
    Delivery stereo, vga;
    facade.stereoHandler = {record, &stereo};
    facade.vgaHandler = {record, &vga};
    bool printed = false;
    // Id 1 goes to the stereo handler and 47 to the VGA one. Id 2 belongs to neither and must
    // cause no call and no unsubscription.
    RecvContainer f1 = imageFrame(1), f47 = imageFrame(47), other = imageFrame(2);
    dispatchStereoImages(&v, facade, &f1, printed);
    dispatchStereoImages(&v, facade, &f47, printed);
    dispatchStereoImages(&v, facade, &other, printed);
    EXPECT_EQ(stereo.calls, 1);
    EXPECT_EQ(stereo.vehicle, &v);
    EXPECT_EQ(stereo.cmdId, 1);
    EXPECT_EQ(vga.calls, 1);
    EXPECT_EQ(vga.cmdId, 47);
    EXPECT_EQ(facade.stereoUnsubscribed + facade.vgaUnsubscribed, 0);
    EXPECT_FALSE(printed);
}

TEST(ImageDispatch, FrameWithoutHandlerUnsubscribesEveryTimeAndLogsOnce) {
    vehicle_test::registerLinuxTables();
    Vehicle v(nullptr);
    FakeFacade facade;
    // The caller owns the flag and passes the same one each time, which is how the dispatcher
    // remembers between calls that it has already logged.
    bool printed = false;
    RecvContainer f1 = imageFrame(1), f47 = imageFrame(47);
    vehicle_test::LiveStdout out;
    dispatchStereoImages(&v, facade, &f1, printed);
    dispatchStereoImages(&v, facade, &f1, printed);
    dispatchStereoImages(&v, facade, &f47, printed);
    EXPECT_EQ(facade.stereoUnsubscribed, 2);
    EXPECT_EQ(facade.vgaUnsubscribed, 1);
    EXPECT_TRUE(printed);
    // One flag serves both kinds, so the VGA frame logs nothing after the 240p one.
    EXPECT_EQ(out.messages("ERRORLOG"), std::vector<std::string>{kStereoMissing});
}

}  // namespace
