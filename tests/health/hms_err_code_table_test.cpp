// The alarm table, checked row by row against the rules its texts follow.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "health/internal/hms_err_code_table.h"

using namespace KRO::ULKA;

namespace {

// Rows 0 to 547 hold alarms; the remaining rows up to 600 are empty. Adding or removing an alarm
// changes this number as well as the group counts and row positions below.
constexpr int kFilledRows = 548;
// The two UTF-8 bytes of U+00A0, the no-break space. It looks like a plain space in an editor, so
// the tests pin down which rows contain it.
const std::string kNbsp = "\xc2\xa0";
const std::string kDegree = "\xc2\xb0";
const std::string kDeleted = "Not Applicable. This string has been deleted";

// The top byte of an id is its group and the top two bytes its subgroup: 0x16080020 gives group
// 0x16 and subgroup 0x1608.
uint8_t group(uint32_t id) { return static_cast<uint8_t>(id >> 24); }
uint16_t subgroup(uint32_t id) { return static_cast<uint16_t>(id >> 16); }

// Counts matches that do not overlap, continuing after the end of each one. The searched text must
// not be empty, because the step is its length and the loop would never advance.
size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Code points of a UTF-8 text; false when it is not well formed.
bool decodeUtf8(const std::string &s, std::vector<uint32_t> &out) {
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        // The high bits of the lead byte give the sequence length: 0xC2 shifted right by five is
        // 0x6, so two bytes. A continuation byte in lead position matches no pattern and yields 0.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // The length check also stops a sequence cut off at the end of the text from being read
        // past its last byte.
        if (len == 0 || i + len > s.size()) return false;
        // The mask keeps the payload bits of the lead byte, and each continuation byte adds six
        // more. For C2 A0, 0xC2 & 0x1F is 2, then (2 << 6) | 0x20 gives 0xA0.
        uint32_t cp = len == 1 ? b : (b & (0x7F >> len));
        for (size_t k = 1; k < len; ++k) {
            const uint8_t c = static_cast<uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        out.push_back(cp);
        i += len;
    }
    return true;
}

// Every '%' of a text starts one of the three placeholders.
bool onlyPlaceholders(const std::string &text) {
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
        // compare() clamps the length to what is left of the text, so a placeholder cut short at
        // the end counts as a mismatch instead of reading too far.
        if (text.compare(at, 8, "%alarmid") != 0 && text.compare(at, 6, "%index") != 0 &&
            text.compare(at, 16, "%component_index") != 0)
            return false;
    }
    return true;
}

// Says which ids must have an in-flight text. Within group 0x16 this leaves out subgroups 0x1607
// and 0x1608: 200 - 15 - 48 = 137 rows, the fly16 figure checked further down.
bool hasFlyText(uint32_t id) {
    const uint16_t sg = subgroup(id);
    if ((sg >= 0x1601 && sg <= 0x1606) || sg == 0x1610) return true;
    // The same two camera alarms in each of the three camera subgroups, which makes the six
    // in-flight texts of group 0x1C.
    static const std::set<uint32_t> cameras = {0x1C001003, 0x1C101003, 0x1C201003,
                                               0x1C002003, 0x1C102003, 0x1C202003};
    return cameras.count(id) != 0;
}

// Lists the rows whose ground text does not show its own id: 15 in subgroup 0x1607, 12 for the SD
// card, 3 gimbal end points, 3 for tracking and one battery row, 34 in all.
bool groundWithoutAlarmId(uint32_t id) {
    if (subgroup(id) == 0x1607) return true;  // RTK
    for (uint32_t base : {0x1C004000u, 0x1C104000u, 0x1C204000u})
        if (id >= base + 1 && id <= base + 4) return true;  // SD card
    if (id >= 0x1D050001 && id <= 0x1D050003) return true;  // gimbal end points
    if (id >= 0x1B090001 && id <= 0x1B090003) return true;  // tracking
    return id == 0x110B000E;
}

// These two subgroups hold 28 and 48 rows, and each row has one %index, hence the 76 expected in
// the count test.
bool carriesSensorIndex(uint32_t id) { return subgroup(id) == 0x110B || subgroup(id) == 0x1608; }

// Only a permission: some rows of these groups name no component, so the caller checks for at most
// one placeholder, not exactly one.
bool mayCarryComponentIndex(uint32_t id) {
    const uint16_t sg = subgroup(id);
    return sg == 0x1100 || sg == 0x1D05 || sg == 0x1E00 || group(id) == 0x1C;
}

// Linear search that returns the first match, or null when the id is not listed. Id 0 would return
// the first empty row, not null.
const HMSErrCodeInfo *find(uint32_t id) {
    for (int i = 0; i < dbHMSErrNum; ++i)
        if (hmsErrCodeInfoTbl[i].alarmId == id) return &hmsErrCodeInfoTbl[i];
    return nullptr;
}

}  // namespace

TEST(HmsErrCodeTable, HoldsTheListedAlarmsThenEmptyRows) {
    // Asserted rather than expected, because the loops below index the table up to this size.
    ASSERT_EQ(dbHMSErrNum, 600);
    std::set<uint32_t> ids;
    std::map<uint8_t, int> perGroup;
    std::map<uint16_t, int> perSubgroup;
    for (int i = 0; i < kFilledRows; ++i) {
        const uint32_t id = hmsErrCodeInfoTbl[i].alarmId;
        EXPECT_NE(id, 0u) << "row " << i;
        // insert() reports false for an id already seen, so a duplicate is reported at its second
        // row.
        EXPECT_TRUE(ids.insert(id).second) << "row " << i << " repeats an id";
        ++perGroup[group(id)];
        ++perSubgroup[subgroup(id)];
    }
    for (int i = kFilledRows; i < dbHMSErrNum; ++i) {
        EXPECT_EQ(hmsErrCodeInfoTbl[i].alarmId, 0u) << "row " << i;
        // Unfilled rows must hold empty strings, not null pointers; the assertion also guards the
        // string comparisons that follow.
        ASSERT_NE(hmsErrCodeInfoTbl[i].groundAlarmInfo, nullptr);
        ASSERT_NE(hmsErrCodeInfoTbl[i].flyAlarmInfo, nullptr);
        EXPECT_STREQ(hmsErrCodeInfoTbl[i].groundAlarmInfo, "") << "row " << i;
        EXPECT_STREQ(hmsErrCodeInfoTbl[i].flyAlarmInfo, "") << "row " << i;
    }
    // The counts add up to the 548 filled rows. The whole map is compared, so an alarm in a group
    // not listed here fails too.
    const std::map<uint8_t, int> groups = {{0x11, 39}, {0x16, 200}, {0x1A, 79}, {0x1B, 115},
                                           {0x1C, 87}, {0x1D, 13},  {0x1E, 4},  {0x1F, 11}};
    EXPECT_EQ(perGroup, groups);
    const std::map<uint16_t, int> subgroups = {{0x1100, 11}, {0x110B, 28}, {0x1607, 15}, {0x1608, 48},
                                               {0x1610, 85}, {0x1C00, 29}, {0x1C10, 29}, {0x1C20, 29},
                                               {0x1B09, 65}, {0x1A01, 36}, {0x1A02, 25}};
    // Only the listed subgroups are checked. One missing from the table is created by operator[]
    // with a count of 0 and so reported as a mismatch.
    for (const auto &sg : subgroups) EXPECT_EQ(perSubgroup[sg.first], sg.second) << std::hex << sg.first;
}

// Samples rows at and around the boundaries of id blocks. The order is not numeric: the table
// opens with 0x16070035, and 0x1B01000D comes after 0x1B09301A, so sorting the table would break
// this test.
TEST(HmsErrCodeTable, RowsComeInTheListedOrder) {
    struct Case {
        int row;
        uint32_t id;
    };
    // Neighbouring entries also fix block sizes: 0x1610 starts at row 157 and ends at row 241,
    // which is its 85 rows.
    const Case cases[] = {
        {0, 0x16070035},   {14, 0x16070020},  {15, 0x1A010040},  {26, 0x1A01004B},  {50, 0x1A0100CB},
        {69, 0x1A020100},  {75, 0x1A020140},  {76, 0x1A310980},  {86, 0x1A420680},  {93, 0x1A5103C0},
        {94, 0x11000020},  {100, 0x11000029}, {104, 0x1100002D}, {105, 0x16010001}, {113, 0x16010041},
        {122, 0x1601002B}, {130, 0x16020027}, {136, 0x16030013}, {147, 0x16040019}, {148, 0x16050019},
        {156, 0x16060010}, {157, 0x16100001}, {241, 0x161000C9}, {242, 0x1C000001}, {247, 0x1C001003},
        {281, 0x1C002004}, {316, 0x1C203004}, {320, 0x1C004004}, {328, 0x1C204004}, {329, 0x1D010001},
        {337, 0x1D040003}, {339, 0x1D050003}, {341, 0x1D050001}, {342, 0x110B0001}, {344, 0x110B0003},
        {369, 0x110B000E}, {370, 0x16080020}, {417, 0x1608004F}, {418, 0x1E000001}, {422, 0x1B010001},
        {452, 0x1B011802}, {459, 0x1B033001}, {469, 0x1B041001}, {470, 0x1B090001}, {508, 0x1B092C24},
        {509, 0x1B093001}, {534, 0x1B09301A}, {535, 0x1B01000D}, {536, 0x1B01000E}, {537, 0x1F0B0001},
        {542, 0x1F0B0006}, {547, 0x1F0B001B},
    };
    for (const Case &c : cases) EXPECT_EQ(hmsErrCodeInfoTbl[c.row].alarmId, c.id) << "row " << c.row;
}

TEST(HmsErrCodeTable, EveryRowFollowsTheTextRules) {
    size_t longest = 0;
    for (int i = 0; i < kFilledRows; ++i) {
        const HMSErrCodeInfo &row = hmsErrCodeInfoTbl[i];
        ASSERT_NE(row.groundAlarmInfo, nullptr) << "row " << i;
        ASSERT_NE(row.flyAlarmInfo, nullptr) << "row " << i;
        const std::string ground = row.groundAlarmInfo;
        const std::string fly = row.flyAlarmInfo;
        // Adds the row, id and ground text to every failure inside this iteration, since the
        // checks below do not name the row themselves.
        SCOPED_TRACE(testing::Message() << "row " << i << " id 0x" << std::hex << row.alarmId << ": " << ground);

        EXPECT_FALSE(ground.empty());
        // Compares in both directions: a missing in-flight text fails, and so does one on a row
        // that should have none.
        EXPECT_EQ(!fly.empty(), hasFlyText(row.alarmId));
        EXPECT_EQ(occurrences(ground, "%alarmid"), groundWithoutAlarmId(row.alarmId) ? 0u : 1u);
        if (!fly.empty()) {
            // The deleted-text notice is the one in-flight text that carries no id.
            EXPECT_EQ(occurrences(fly, "%alarmid"), fly == kDeleted ? 0u : 1u);
        }
        // "%index" does not match inside "%component_index", because the percent sign there is
        // followed by another word, so the two counts stay independent.
        EXPECT_EQ(occurrences(ground, "%index"), carriesSensorIndex(row.alarmId) ? 1u : 0u);
        EXPECT_LE(occurrences(ground, "%component_index"), mayCarryComponentIndex(row.alarmId) ? 1u : 0u);
        EXPECT_EQ(occurrences(fly, "%index"), 0u);
        EXPECT_EQ(occurrences(fly, "%component_index"), 0u);
        EXPECT_TRUE(onlyPlaceholders(ground));
        EXPECT_TRUE(onlyPlaceholders(fly));

        // The rows expected to contain a no-break space. An edit that turns it into an ordinary
        // space fails the count below.
        const bool nbspRow = (row.alarmId >= 0x1A020100 && row.alarmId <= 0x1A020105) || row.alarmId == 0x1A510385 ||
                             row.alarmId == 0x110B000E;
        for (const std::string &text : {ground, fly}) {
            std::vector<uint32_t> cps;
            ASSERT_TRUE(decodeUtf8(text, cps));
            for (uint32_t cp : cps) {
                if (cp < 0x80) continue;
                // Anything outside ASCII is rejected except the no-break space in its listed rows
                // and the degree sign in 0x110B0003, which catches typographic quotes or dashes
                // pasted into a text.
                EXPECT_TRUE((cp == 0xA0 && nbspRow) || (cp == 0xB0 && row.alarmId == 0x110B0003)) << "U+" << cp;
            }
            longest = std::max(longest, text.size());
        }
        // Both texts are searched together, so the character must occur once in the row as a
        // whole, not once in each text.
        EXPECT_EQ(occurrences(ground + fly, kNbsp), nbspRow ? 1u : 0u);
        EXPECT_EQ(occurrences(ground + fly, kDegree), row.alarmId == 0x110B0003 ? 1u : 0u);
    }
    // Length in bytes, not characters, so a no-break space counts as two. A longer text anywhere
    // in the filled rows changes this figure.
    EXPECT_EQ(longest, 148u);
}

// Checks totals over the whole table, which catch a change that still satisfies the per-row rules,
// such as a component placeholder dropped from a row where it is optional.
TEST(HmsErrCodeTable, PlaceholderAndTextCountsAreThoseOfTheList) {
    size_t groundAlarmId = 0, flyAlarmId = 0, sensorIndex = 0, componentIndex = 0, noAlarmId = 0, noPlaceholder = 0;
    size_t fly16 = 0, fly1C = 0, flyOther = 0;
    std::set<std::string> texts;
    for (int i = 0; i < kFilledRows; ++i) {
        const std::string ground = hmsErrCodeInfoTbl[i].groundAlarmInfo;
        const std::string fly = hmsErrCodeInfoTbl[i].flyAlarmInfo;
        const uint32_t id = hmsErrCodeInfoTbl[i].alarmId;
        texts.insert(ground);
        // Empty in-flight texts stay out of the set, so they do not count as a distinct text. The
        // conditional below selects which of the three counters to increment.
        if (!fly.empty()) {
            texts.insert(fly);
            (group(id) == 0x16 ? fly16 : group(id) == 0x1C ? fly1C : flyOther)++;
        }
        groundAlarmId += occurrences(ground, "%alarmid");
        flyAlarmId += occurrences(fly, "%alarmid");
        sensorIndex += occurrences(ground, "%index");
        componentIndex += occurrences(ground, "%component_index");
        if (occurrences(ground, "%alarmid") == 0) {
            ++noAlarmId;
            // Separates rows with no placeholder at all from those that lack the id but keep
            // another one, such as 0x1D050003 with its %component_index.
            if (ground.find('%') == std::string::npos) ++noPlaceholder;
        }
    }
    // The 548 filled rows less the 34 without an id.
    EXPECT_EQ(groundAlarmId, 514u);
    // There are 137 + 6 = 143 in-flight texts, and the two deleted ones carry no id, which leaves
    // 141.
    EXPECT_EQ(flyAlarmId, 141u);
    EXPECT_EQ(sensorIndex, 76u);
    EXPECT_EQ(componentIndex, 47u);
    EXPECT_EQ(noAlarmId, 34u);
    EXPECT_EQ(noPlaceholder, 30u);
    EXPECT_EQ(fly16, 137u);
    EXPECT_EQ(fly1C, 6u);
    EXPECT_EQ(flyOther, 0u);
    // Distinct texts, ground and in-flight counted in one set, so a wording used on several rows
    // or in both columns counts once. Rewording one of several rows that share a text raises the
    // number.
    EXPECT_EQ(texts.size(), 329u);
}

TEST(HmsErrCodeTable, CameraSubgroupsRepeatOneSetOfTexts) {
    for (int i = 0; i < kFilledRows; ++i) {
        const HMSErrCodeInfo &row = hmsErrCodeInfoTbl[i];
        if (subgroup(row.alarmId) != 0x1C00) continue;
        // Adding the offset moves an id to the same alarm of the next camera subgroups: 0x1C001003
        // becomes 0x1C101003 and 0x1C201003. A text edited for one camera must therefore be edited
        // for all three.
        for (uint32_t offset : {0x00100000u, 0x00200000u}) {
            const HMSErrCodeInfo *twin = find(row.alarmId + offset);
            ASSERT_NE(twin, nullptr) << std::hex << row.alarmId + offset;
            EXPECT_STREQ(twin->groundAlarmInfo, row.groundAlarmInfo);
            EXPECT_STREQ(twin->flyAlarmInfo, row.flyAlarmInfo);
        }
    }
}

TEST(HmsErrCodeTable, SharedTextsStayWithinTheirSensor) {
    size_t imu = 0;
    for (int i = 0; i < kFilledRows; ++i) {
        const HMSErrCodeInfo &row = hmsErrCodeInfoTbl[i];
        // Matches the full text, so a differently worded IMU alarm is not held to these two
        // subgroups.
        if (std::strcmp(row.groundAlarmInfo, "IMU error (%alarmid). Restart aircraft") == 0) {
            ++imu;
            EXPECT_TRUE(subgroup(row.alarmId) == 0x1602 || subgroup(row.alarmId) == 0x1603) << std::hex << row.alarmId;
        }
        // With a std::string on the left this compares characters, not pointers.
        if (kDeleted == row.flyAlarmInfo) {
            EXPECT_TRUE(row.alarmId == 0x1601001F || row.alarmId == 0x16100001) << std::hex << row.alarmId;
        }
    }
    // Keeps the subgroup check from passing merely because no row had the text, and requires that
    // the text really is shared.
    EXPECT_GT(imu, 1u);
    // The loop shows that no other row has the deleted text; these two lines show that both named
    // rows do.
    EXPECT_EQ(kDeleted, find(0x1601001F)->flyAlarmInfo);
    EXPECT_EQ(kDeleted, find(0x16100001)->flyAlarmInfo);
}

// Compares sample rows from each group with complete strings, so wording, punctuation and
// placeholder position are all fixed. An empty third field means the row must have no in-flight
// text.
TEST(HmsErrCodeTable, QuotedRowsAreVerbatim) {
    struct Case {
        uint32_t id;
        const char *ground;
        const char *fly;
    };
    const Case cases[] = {
        {0x16070035, "Aircraft Vela-RTK antenna error", ""},
        {0x16070031, "Vela-RTK mobile station switched signal source", ""},
        {0x16010001, "Sensor system error (%alarmid). Restart aircraft",
         "Sensor system error (%alarmid). Return to home or land"},
        {0x16010005, "Sensor system initializing (%alarmid). Wait for initialization to complete",
         "Sensor system error (%alarmid). Return to home or land"},
        {0x16100001, "Compass error (%alarmid). Unable to take off. Restart aircraft",
         "Not Applicable. This string has been deleted"},
        {0x16100002, "Tunedesk connected. Unable to take off. Disconnect before taking off (%alarmid)",
         "Tunedesk connected. Disconnect before taking off (%alarmid)"},
        {0x1610000B, "Battery cell error (%alarmid). Unable to take off. Contact KRO Support",
         "Battery cell error (%alarmid). Return to home or land"},
        {0x16100017, "Aircraft in Nimbra Zone. Unable to take off. Check map to find Recommended Zones (%alarmid)",
         "Aircraft in Nimbra Zone. Check map to find Recommended Zones (%alarmid)"},
        {0x16080020, "Motor %index stalled (%alarmid). Land aircraft immediately", ""},
        {0x11000020, "Gimbal %component_index payload voltage too high (%alarmid)", ""},
        {0x11000029, "ULKA voltage too high (%alarmid)", ""},
        {0x110B0001,
         "Battery %index overcurrent. Check for heavy payload and reduce excessive motion during flight (%alarmid)", ""},
        {0x1A010040, "Downward-left vision sensor connection error (%alarmid)", ""},
        {0x1A310980, "Vision positioning system error (%alarmid)", ""},
        {0x1B010001, "Navigation system error (%alarmid). Restart aircraft", ""},
        {0x1B090001, "Target tracking stopped", ""},
        {0x1C000001, "Camera %component_index overheated (%alarmid). Wait for temperature to return to normal before use",
         ""},
        {0x1C001003,
         "Camera chip overheated (%alarmid). Power off aircraft and wait for temperature to return to normal before use",
         "Camera processor overheated (%alarmid). Return to home or land promptly. Wait for temperature to return to "
         "normal before use"},
        {0x1C002004, "R11 camera image transmission sensor processor error (%alarmid)", ""},
        {0x1C004004, "No SD card", ""},
        {0x1D010001, "Gimbal stuck (%alarmid)", ""},
        {0x1D050003, "Gimbal %component_index pan axis endpoint reached", ""},
        {0x1E000001, "Payload %component_index startup error (%alarmid)", ""},
        {0x1F0B0006,
         "LTE Transmission error. Switched to Veilink. Restart aircraft and remote controller to re-establish LTE "
         "Transmission (%alarmid)",
         ""},
    };
    for (const Case &c : cases) {
        const HMSErrCodeInfo *row = find(c.id);
        // Stops at an unknown id, because the next lines dereference the row.
        ASSERT_NE(row, nullptr) << std::hex << c.id;
        EXPECT_STREQ(row->groundAlarmInfo, c.ground) << std::hex << c.id;
        EXPECT_STREQ(row->flyAlarmInfo, c.fly) << std::hex << c.id;
    }
    // The three chip rows of the camera subgroups share both texts.
    EXPECT_STREQ(find(0x1C101003)->groundAlarmInfo, find(0x1C001003)->groundAlarmInfo);
    // Together with the quoted 0x1C001003 row, these comparisons tie the other cameras' chip texts
    // to the literal wording above.
    EXPECT_STREQ(find(0x1C201003)->flyAlarmInfo, find(0x1C001003)->flyAlarmInfo);
}

// Zero marks an unfilled row, so no real alarm may use it.
TEST(HmsErrCodeTable, IdZeroMatchesOnlyTheUnfilledRows) {
    int matches = 0;
    for (int i = 0; i < dbHMSErrNum; ++i) {
        if (hmsErrCodeInfoTbl[i].alarmId != 0) continue;
        ++matches;
        EXPECT_GE(i, kFilledRows);
    }
    // 600 rows less the 548 filled ones. With the bound checked in the loop, this means every row
    // from 548 on has id 0.
    EXPECT_EQ(matches, 52);
}
