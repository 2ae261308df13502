/*
 * Checks the bytes produced for the USB flight-record switch and for the simulation start and stop
 * records. Most tests build a record with a make function, pass it to the matching encode function
 * and compare either the whole result or chosen offsets. The last test fills the structure by hand
 * to tie single flags to single bits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vehicle/internal/aircraft_settings.h"

using namespace KRO::ULKA;

namespace {

using Bytes = std::vector<uint8_t>;

// Turns a fixed-size array of any length into a vector, so it can be compared with a literal list.
template <size_t N>
Bytes bytes(const std::array<uint8_t, N> &a) {
    return Bytes(a.begin(), a.end());
}

TEST(AircraftSettings, USBFlightRecordCarriesVersionAndSwitch) {
    EXPECT_EQ(bytes(encodeUSBCtrlData(makeUSBCtrlData(true))), (Bytes{0x01, 0x81, 0x01}));
    EXPECT_EQ(bytes(encodeUSBCtrlData(makeUSBCtrlData(false))), (Bytes{0x01, 0x81, 0x00}));
}

TEST(AircraftSettings, SimulationStartRecordMatchesTheVector) {
    const Bytes expected = {0x00, 0x01, 0x14, 0x14, 0x35, 0x3a, 0xe2, 0xb4, 0x8f, 0xce, 0xff, 0x3f,
                            0x18, 0x2d, 0x44, 0x54, 0xfb, 0x21, 0xd9, 0x3f, 0x9a, 0x99, 0x99, 0x99,
                            0x99, 0x99, 0xb9, 0x3f, 0xff, 0x07, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(bytes(encodeSimulationData(makeSimulationData(true, 22.5, 113.9))), expected);
}

// The arguments are latitude then longitude in degrees, but the record holds longitude at offset 4
// and latitude at offset 12: 113.9 becomes about 1.98793 and 22.5 about 0.392699.
TEST(AircraftSettings, SimulationRecordPutsLongitudeFirstInRadians) {
    const auto rec = encodeSimulationData(makeSimulationData(true, 22.5, 113.9));
    double lon = 0, lat = 0;
    std::memcpy(&lon, rec.data() + 4, 8);  // the host is little-endian, like the wire
    std::memcpy(&lat, rec.data() + 12, 8);
    EXPECT_NEAR(lon, 1.98793, 1e-5);
    EXPECT_NEAR(lat, 0.39269, 1e-5);
}

TEST(AircraftSettings, SimulationStopRecordHasCommandTwo) {
    const auto rec = encodeSimulationData(makeSimulationData(false, 0, 0));
    EXPECT_EQ(rec[0], 2);
    EXPECT_EQ(rec[1], 0x01);
    EXPECT_EQ(rec[28], 0xFF);
    EXPECT_EQ(rec[29], 0x07);
    EXPECT_EQ(rec[30], 0x00);
    EXPECT_EQ(rec[31], 0x0E);
    // Bytes 4 to 19 are the two coordinates, and a double of 0.0 is eight zero bytes.
    for (int i = 4; i < 20; ++i) EXPECT_EQ(rec[i], 0) << i;
}

// Sets one flag in an otherwise zero record and expects a single nonzero byte. For led_color that
// is byte 31 with value 1 << 2 = 4, and a flag spilling into a neighbour fails too.
TEST(AircraftSettings, EveryFlagLandsOnItsBit) {
    SimulationData d{};
    struct Flag {
        void (*set)(SimulationData &);
        size_t byte;
        uint8_t bit;
    };
    const Flag flags[] = {
        {[](SimulationData &s) { s.rc = 1; }, 1, 0},          {[](SimulationData &s) { s.model = 1; }, 1, 1},
        {[](SimulationData &s) { s.roll = 1; }, 28, 0},       {[](SimulationData &s) { s.longti = 1; }, 28, 7},
        {[](SimulationData &s) { s.speed_x = 1; }, 29, 0},    {[](SimulationData &s) { s.q = 1; }, 29, 7},
        {[](SimulationData &s) { s.r = 1; }, 30, 0},          {[](SimulationData &s) { s.rpm7 = 1; }, 30, 7},
        {[](SimulationData &s) { s.rpm8 = 1; }, 31, 0},       {[](SimulationData &s) { s.duration = 1; }, 31, 1},
        {[](SimulationData &s) { s.led_color = 1; }, 31, 2},  {[](SimulationData &s) { s.transform_state = 1; }, 31, 3},
    };
    for (const Flag &f : flags) {
        // A fresh copy for each flag keeps earlier flags from adding up.
        SimulationData one = d;
        f.set(one);
        const auto rec = encodeSimulationData(one);
        for (size_t i = 0; i < rec.size(); ++i) {
            EXPECT_EQ(rec[i], i == f.byte ? (1u << f.bit) : 0u) << "byte " << i;
        }
    }
}

}  // namespace
