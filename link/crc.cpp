/*
 * Computes one 8-bit, two 16-bit and one 32-bit CRC, all reflected: the register shifts right and
 * its low byte meets the next data byte. Update functions take a single byte, Calc functions a
 * whole buffer. For the 16- and 32-bit kinds, a long buffer is first folded to 16 bytes with
 * carry-less multiplies if the CPU and two run-time switches permit; sliced tables then hash those
 * 16 bytes and the remaining tail. The paths yield the same value, so the choice between them
 * affects speed alone. Tables and fold keys are compile-time constants.
 */
#include "link/internal/crc.h"

#include <atomic>

#include "link/internal/ulka_le.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ULKA_CRC_CLMUL 1
#endif

namespace {

// Entry i is the register after eight reflected shift steps of i with the reflected polynomial.
constexpr uint8_t s_crc8Table[256] = {
    0x00, 0x5E, 0xBC, 0xE2, 0x61, 0x3F, 0xDD, 0x83, 0xC2, 0x9C, 0x7E, 0x20, 0xA3, 0xFD, 0x1F, 0x41,
    0x9D, 0xC3, 0x21, 0x7F, 0xFC, 0xA2, 0x40, 0x1E, 0x5F, 0x01, 0xE3, 0xBD, 0x3E, 0x60, 0x82, 0xDC,
    0x23, 0x7D, 0x9F, 0xC1, 0x42, 0x1C, 0xFE, 0xA0, 0xE1, 0xBF, 0x5D, 0x03, 0x80, 0xDE, 0x3C, 0x62,
    0xBE, 0xE0, 0x02, 0x5C, 0xDF, 0x81, 0x63, 0x3D, 0x7C, 0x22, 0xC0, 0x9E, 0x1D, 0x43, 0xA1, 0xFF,
    0x46, 0x18, 0xFA, 0xA4, 0x27, 0x79, 0x9B, 0xC5, 0x84, 0xDA, 0x38, 0x66, 0xE5, 0xBB, 0x59, 0x07,
    0xDB, 0x85, 0x67, 0x39, 0xBA, 0xE4, 0x06, 0x58, 0x19, 0x47, 0xA5, 0xFB, 0x78, 0x26, 0xC4, 0x9A,
    0x65, 0x3B, 0xD9, 0x87, 0x04, 0x5A, 0xB8, 0xE6, 0xA7, 0xF9, 0x1B, 0x45, 0xC6, 0x98, 0x7A, 0x24,
    0xF8, 0xA6, 0x44, 0x1A, 0x99, 0xC7, 0x25, 0x7B, 0x3A, 0x64, 0x86, 0xD8, 0x5B, 0x05, 0xE7, 0xB9,
    0x8C, 0xD2, 0x30, 0x6E, 0xED, 0xB3, 0x51, 0x0F, 0x4E, 0x10, 0xF2, 0xAC, 0x2F, 0x71, 0x93, 0xCD,
    0x11, 0x4F, 0xAD, 0xF3, 0x70, 0x2E, 0xCC, 0x92, 0xD3, 0x8D, 0x6F, 0x31, 0xB2, 0xEC, 0x0E, 0x50,
    0xAF, 0xF1, 0x13, 0x4D, 0xCE, 0x90, 0x72, 0x2C, 0x6D, 0x33, 0xD1, 0x8F, 0x0C, 0x52, 0xB0, 0xEE,
    0x32, 0x6C, 0x8E, 0xD0, 0x53, 0x0D, 0xEF, 0xB1, 0xF0, 0xAE, 0x4C, 0x12, 0x91, 0xCF, 0x2D, 0x73,
    0xCA, 0x94, 0x76, 0x28, 0xAB, 0xF5, 0x17, 0x49, 0x08, 0x56, 0xB4, 0xEA, 0x69, 0x37, 0xD5, 0x8B,
    0x57, 0x09, 0xEB, 0xB5, 0x36, 0x68, 0x8A, 0xD4, 0x95, 0xCB, 0x29, 0x77, 0xF4, 0xAA, 0x48, 0x16,
    0xE9, 0xB7, 0x55, 0x0B, 0x88, 0xD6, 0x34, 0x6A, 0x2B, 0x75, 0x97, 0xC9, 0x4A, 0x14, 0xF6, 0xA8,
    0x74, 0x2A, 0xC8, 0x96, 0x15, 0x4B, 0xA9, 0xF7, 0xB6, 0xE8, 0x0A, 0x54, 0xD7, 0x89, 0x6B, 0x35,
};

// The index is the low register byte xor the data byte; the register's high byte, shifted down, is
// xored onto the entry. The sliced tables are derived from this one, so the two cannot drift
// apart.
constexpr uint16_t s_ccittCrc16Table[256] = {
    0x0000, 0x1189, 0x2312, 0x329B, 0x4624, 0x57AD, 0x6536, 0x74BF,
    0x8C48, 0x9DC1, 0xAF5A, 0xBED3, 0xCA6C, 0xDBE5, 0xE97E, 0xF8F7,
    0x1081, 0x0108, 0x3393, 0x221A, 0x56A5, 0x472C, 0x75B7, 0x643E,
    0x9CC9, 0x8D40, 0xBFDB, 0xAE52, 0xDAED, 0xCB64, 0xF9FF, 0xE876,
    0x2102, 0x308B, 0x0210, 0x1399, 0x6726, 0x76AF, 0x4434, 0x55BD,
    0xAD4A, 0xBCC3, 0x8E58, 0x9FD1, 0xEB6E, 0xFAE7, 0xC87C, 0xD9F5,
    0x3183, 0x200A, 0x1291, 0x0318, 0x77A7, 0x662E, 0x54B5, 0x453C,
    0xBDCB, 0xAC42, 0x9ED9, 0x8F50, 0xFBEF, 0xEA66, 0xD8FD, 0xC974,
    0x4204, 0x538D, 0x6116, 0x709F, 0x0420, 0x15A9, 0x2732, 0x36BB,
    0xCE4C, 0xDFC5, 0xED5E, 0xFCD7, 0x8868, 0x99E1, 0xAB7A, 0xBAF3,
    0x5285, 0x430C, 0x7197, 0x601E, 0x14A1, 0x0528, 0x37B3, 0x263A,
    0xDECD, 0xCF44, 0xFDDF, 0xEC56, 0x98E9, 0x8960, 0xBBFB, 0xAA72,
    0x6306, 0x728F, 0x4014, 0x519D, 0x2522, 0x34AB, 0x0630, 0x17B9,
    0xEF4E, 0xFEC7, 0xCC5C, 0xDDD5, 0xA96A, 0xB8E3, 0x8A78, 0x9BF1,
    0x7387, 0x620E, 0x5095, 0x411C, 0x35A3, 0x242A, 0x16B1, 0x0738,
    0xFFCF, 0xEE46, 0xDCDD, 0xCD54, 0xB9EB, 0xA862, 0x9AF9, 0x8B70,
    0x8408, 0x9581, 0xA71A, 0xB693, 0xC22C, 0xD3A5, 0xE13E, 0xF0B7,
    0x0840, 0x19C9, 0x2B52, 0x3ADB, 0x4E64, 0x5FED, 0x6D76, 0x7CFF,
    0x9489, 0x8500, 0xB79B, 0xA612, 0xD2AD, 0xC324, 0xF1BF, 0xE036,
    0x18C1, 0x0948, 0x3BD3, 0x2A5A, 0x5EE5, 0x4F6C, 0x7DF7, 0x6C7E,
    0xA50A, 0xB483, 0x8618, 0x9791, 0xE32E, 0xF2A7, 0xC03C, 0xD1B5,
    0x2942, 0x38CB, 0x0A50, 0x1BD9, 0x6F66, 0x7EEF, 0x4C74, 0x5DFD,
    0xB58B, 0xA402, 0x9699, 0x8710, 0xF3AF, 0xE226, 0xD0BD, 0xC134,
    0x39C3, 0x284A, 0x1AD1, 0x0B58, 0x7FE7, 0x6E6E, 0x5CF5, 0x4D7C,
    0xC60C, 0xD785, 0xE51E, 0xF497, 0x8028, 0x91A1, 0xA33A, 0xB2B3,
    0x4A44, 0x5BCD, 0x6956, 0x78DF, 0x0C60, 0x1DE9, 0x2F72, 0x3EFB,
    0xD68D, 0xC704, 0xF59F, 0xE416, 0x90A9, 0x8120, 0xB3BB, 0xA232,
    0x5AC5, 0x4B4C, 0x79D7, 0x685E, 0x1CE1, 0x0D68, 0x3FF3, 0x2E7A,
    0xE70E, 0xF687, 0xC41C, 0xD595, 0xA12A, 0xB0A3, 0x8238, 0x93B1,
    0x6B46, 0x7ACF, 0x4854, 0x59DD, 0x2D62, 0x3CEB, 0x0E70, 0x1FF9,
    0xF78F, 0xE606, 0xD49D, 0xC514, 0xB1AB, 0xA022, 0x92B9, 0x8330,
    0x7BC7, 0x6A4E, 0x58D5, 0x495C, 0x3DE3, 0x2C6A, 0x1EF1, 0x0F78,
};

constexpr uint16_t s_ibmCrc16Table[256] = {
    0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241,
    0xC601, 0x06C0, 0x0780, 0xC741, 0x0500, 0xC5C1, 0xC481, 0x0440,
    0xCC01, 0x0CC0, 0x0D80, 0xCD41, 0x0F00, 0xCFC1, 0xCE81, 0x0E40,
    0x0A00, 0xCAC1, 0xCB81, 0x0B40, 0xC901, 0x09C0, 0x0880, 0xC841,
    0xD801, 0x18C0, 0x1980, 0xD941, 0x1B00, 0xDBC1, 0xDA81, 0x1A40,
    0x1E00, 0xDEC1, 0xDF81, 0x1F40, 0xDD01, 0x1DC0, 0x1C80, 0xDC41,
    0x1400, 0xD4C1, 0xD581, 0x1540, 0xD701, 0x17C0, 0x1680, 0xD641,
    0xD201, 0x12C0, 0x1380, 0xD341, 0x1100, 0xD1C1, 0xD081, 0x1040,
    0xF001, 0x30C0, 0x3180, 0xF141, 0x3300, 0xF3C1, 0xF281, 0x3240,
    0x3600, 0xF6C1, 0xF781, 0x3740, 0xF501, 0x35C0, 0x3480, 0xF441,
    0x3C00, 0xFCC1, 0xFD81, 0x3D40, 0xFF01, 0x3FC0, 0x3E80, 0xFE41,
    0xFA01, 0x3AC0, 0x3B80, 0xFB41, 0x3900, 0xF9C1, 0xF881, 0x3840,
    0x2800, 0xE8C1, 0xE981, 0x2940, 0xEB01, 0x2BC0, 0x2A80, 0xEA41,
    0xEE01, 0x2EC0, 0x2F80, 0xEF41, 0x2D00, 0xEDC1, 0xEC81, 0x2C40,
    0xE401, 0x24C0, 0x2580, 0xE541, 0x2700, 0xE7C1, 0xE681, 0x2640,
    0x2200, 0xE2C1, 0xE381, 0x2340, 0xE101, 0x21C0, 0x2080, 0xE041,
    0xA001, 0x60C0, 0x6180, 0xA141, 0x6300, 0xA3C1, 0xA281, 0x6240,
    0x6600, 0xA6C1, 0xA781, 0x6740, 0xA501, 0x65C0, 0x6480, 0xA441,
    0x6C00, 0xACC1, 0xAD81, 0x6D40, 0xAF01, 0x6FC0, 0x6E80, 0xAE41,
    0xAA01, 0x6AC0, 0x6B80, 0xAB41, 0x6900, 0xA9C1, 0xA881, 0x6840,
    0x7800, 0xB8C1, 0xB981, 0x7940, 0xBB01, 0x7BC0, 0x7A80, 0xBA41,
    0xBE01, 0x7EC0, 0x7F80, 0xBF41, 0x7D00, 0xBDC1, 0xBC81, 0x7C40,
    0xB401, 0x74C0, 0x7580, 0xB541, 0x7700, 0xB7C1, 0xB681, 0x7640,
    0x7200, 0xB2C1, 0xB381, 0x7340, 0xB101, 0x71C0, 0x7080, 0xB041,
    0x5000, 0x90C1, 0x9181, 0x5140, 0x9301, 0x53C0, 0x5280, 0x9241,
    0x9601, 0x56C0, 0x5780, 0x9741, 0x5500, 0x95C1, 0x9481, 0x5440,
    0x9C01, 0x5CC0, 0x5D80, 0x9D41, 0x5F00, 0x9FC1, 0x9E81, 0x5E40,
    0x5A00, 0x9AC1, 0x9B81, 0x5B40, 0x9901, 0x59C0, 0x5880, 0x9841,
    0x8801, 0x48C0, 0x4980, 0x8941, 0x4B00, 0x8BC1, 0x8A81, 0x4A40,
    0x4E00, 0x8EC1, 0x8F81, 0x4F40, 0x8D01, 0x4DC0, 0x4C80, 0x8C41,
    0x4400, 0x84C1, 0x8581, 0x4540, 0x8701, 0x47C0, 0x4680, 0x8641,
    0x8201, 0x42C0, 0x4380, 0x8341, 0x4100, 0x81C1, 0x8081, 0x4040,
};

constexpr uint32_t s_crc32Table[256] = {
    0x00000000, 0x77073096, 0xEE0E612C, 0x990951BA, 0x076DC419, 0x706AF48F,
    0xE963A535, 0x9E6495A3, 0x0EDB8832, 0x79DCB8A4, 0xE0D5E91E, 0x97D2D988,
    0x09B64C2B, 0x7EB17CBD, 0xE7B82D07, 0x90BF1D91, 0x1DB71064, 0x6AB020F2,
    0xF3B97148, 0x84BE41DE, 0x1ADAD47D, 0x6DDDE4EB, 0xF4D4B551, 0x83D385C7,
    0x136C9856, 0x646BA8C0, 0xFD62F97A, 0x8A65C9EC, 0x14015C4F, 0x63066CD9,
    0xFA0F3D63, 0x8D080DF5, 0x3B6E20C8, 0x4C69105E, 0xD56041E4, 0xA2677172,
    0x3C03E4D1, 0x4B04D447, 0xD20D85FD, 0xA50AB56B, 0x35B5A8FA, 0x42B2986C,
    0xDBBBC9D6, 0xACBCF940, 0x32D86CE3, 0x45DF5C75, 0xDCD60DCF, 0xABD13D59,
    0x26D930AC, 0x51DE003A, 0xC8D75180, 0xBFD06116, 0x21B4F4B5, 0x56B3C423,
    0xCFBA9599, 0xB8BDA50F, 0x2802B89E, 0x5F058808, 0xC60CD9B2, 0xB10BE924,
    0x2F6F7C87, 0x58684C11, 0xC1611DAB, 0xB6662D3D, 0x76DC4190, 0x01DB7106,
    0x98D220BC, 0xEFD5102A, 0x71B18589, 0x06B6B51F, 0x9FBFE4A5, 0xE8B8D433,
    0x7807C9A2, 0x0F00F934, 0x9609A88E, 0xE10E9818, 0x7F6A0DBB, 0x086D3D2D,
    0x91646C97, 0xE6635C01, 0x6B6B51F4, 0x1C6C6162, 0x856530D8, 0xF262004E,
    0x6C0695ED, 0x1B01A57B, 0x8208F4C1, 0xF50FC457, 0x65B0D9C6, 0x12B7E950,
    0x8BBEB8EA, 0xFCB9887C, 0x62DD1DDF, 0x15DA2D49, 0x8CD37CF3, 0xFBD44C65,
    0x4DB26158, 0x3AB551CE, 0xA3BC0074, 0xD4BB30E2, 0x4ADFA541, 0x3DD895D7,
    0xA4D1C46D, 0xD3D6F4FB, 0x4369E96A, 0x346ED9FC, 0xAD678846, 0xDA60B8D0,
    0x44042D73, 0x33031DE5, 0xAA0A4C5F, 0xDD0D7CC9, 0x5005713C, 0x270241AA,
    0xBE0B1010, 0xC90C2086, 0x5768B525, 0x206F85B3, 0xB966D409, 0xCE61E49F,
    0x5EDEF90E, 0x29D9C998, 0xB0D09822, 0xC7D7A8B4, 0x59B33D17, 0x2EB40D81,
    0xB7BD5C3B, 0xC0BA6CAD, 0xEDB88320, 0x9ABFB3B6, 0x03B6E20C, 0x74B1D29A,
    0xEAD54739, 0x9DD277AF, 0x04DB2615, 0x73DC1683, 0xE3630B12, 0x94643B84,
    0x0D6D6A3E, 0x7A6A5AA8, 0xE40ECF0B, 0x9309FF9D, 0x0A00AE27, 0x7D079EB1,
    0xF00F9344, 0x8708A3D2, 0x1E01F268, 0x6906C2FE, 0xF762575D, 0x806567CB,
    0x196C3671, 0x6E6B06E7, 0xFED41B76, 0x89D32BE0, 0x10DA7A5A, 0x67DD4ACC,
    0xF9B9DF6F, 0x8EBEEFF9, 0x17B7BE43, 0x60B08ED5, 0xD6D6A3E8, 0xA1D1937E,
    0x38D8C2C4, 0x4FDFF252, 0xD1BB67F1, 0xA6BC5767, 0x3FB506DD, 0x48B2364B,
    0xD80D2BDA, 0xAF0A1B4C, 0x36034AF6, 0x41047A60, 0xDF60EFC3, 0xA867DF55,
    0x316E8EEF, 0x4669BE79, 0xCB61B38C, 0xBC66831A, 0x256FD2A0, 0x5268E236,
    0xCC0C7795, 0xBB0B4703, 0x220216B9, 0x5505262F, 0xC5BA3BBE, 0xB2BD0B28,
    0x2BB45A92, 0x5CB36A04, 0xC2D7FFA7, 0xB5D0CF31, 0x2CD99E8B, 0x5BDEAE1D,
    0x9B64C2B0, 0xEC63F226, 0x756AA39C, 0x026D930A, 0x9C0906A9, 0xEB0E363F,
    0x72076785, 0x05005713, 0x95BF4A82, 0xE2B87A14, 0x7BB12BAE, 0x0CB61B38,
    0x92D28E9B, 0xE5D5BE0D, 0x7CDCEFB7, 0x0BDBDF21, 0x86D3D2D4, 0xF1D4E242,
    0x68DDB3F8, 0x1FDA836E, 0x81BE16CD, 0xF6B9265B, 0x6FB077E1, 0x18B74777,
    0x88085AE6, 0xFF0F6A70, 0x66063BCA, 0x11010B5C, 0x8F659EFF, 0xF862AE69,
    0x616BFFD3, 0x166CCF45, 0xA00AE278, 0xD70DD2EE, 0x4E048354, 0x3903B3C2,
    0xA7672661, 0xD06016F7, 0x4969474D, 0x3E6E77DB, 0xAED16A4A, 0xD9D65ADC,
    0x40DF0B66, 0x37D83BF0, 0xA9BCAE53, 0xDEBB9EC5, 0x47B2CF7F, 0x30B5FFE9,
    0xBDBDF21C, 0xCABAC28A, 0x53B39330, 0x24B4A3A6, 0xBAD03605, 0xCDD70693,
    0x54DE5729, 0x23D967BF, 0xB3667A2E, 0xC4614AB8, 0x5D681B02, 0x2A6F2B94,
    0xB40BBE37, 0xC30C8EA1, 0x5A05DF1B, 0x2D02EF8D,
};


// Entry [k][i] is entry i of the byte table carried through k further zero bytes: with one such
// table per position, a run of bytes is folded in with independent lookups instead of a chain.
template <typename T, int N>
struct SliceTables {
    // The first index is the number of bytes that still follow within the step: the last byte of a
    // step uses t[0], the first one t[N - 1].
    T t[N][256];
};

// Builds each table from the one before by feeding one more zero byte through the register. For
// the CCITT table, t[0][1] is 0x1189; its low byte 0x89 selects base entry 0x19C9, and xoring in
// the high byte 0x11 gives t[1][1] = 0x19D8.
template <typename T, int N>
constexpr SliceTables<T, N> MakeSlices(const T (&base)[256]) {
    SliceTables<T, N> s{};
    for (int i = 0; i < 256; ++i) {
        s.t[0][i] = base[i];
    }
    for (int k = 1; k < N; ++k) {
        for (int i = 0; i < 256; ++i) {
            const T prev = s.t[k - 1][i];
            s.t[k][i] = static_cast<T>((prev >> 8) ^ base[prev & 0xFFu]);
        }
    }
    return s;
}

// Being constexpr, these need no start-up code and are usable from other static initializers. The
// 16-bit sets take 4 KiB each, the 32-bit set 16 KiB.
constexpr SliceTables<uint16_t, 8> s_ccittCrc16Slices = MakeSlices<uint16_t, 8>(s_ccittCrc16Table);
constexpr SliceTables<uint16_t, 8> s_ibmCrc16Slices = MakeSlices<uint16_t, 8>(s_ibmCrc16Table);
constexpr SliceTables<uint32_t, 16> s_crc32Slices = MakeSlices<uint32_t, 16>(s_crc32Table);

// The slice loops rely on p[0] being in the lowest byte and p[7] in the highest, whatever the byte
// order of the host.
uint64_t Load64(const uint8_t *p) {
    return static_cast<uint64_t>(UlkaLe_Get32(p)) | (static_cast<uint64_t>(UlkaLe_Get32(p + 4)) << 32);
}

// Eight bytes a step; the register enters through the first bytes of each step.
uint16_t Crc16Slice8(const uint16_t (&t)[8][256], uint16_t crc, const uint8_t *data, uint32_t len) {
    while (len >= 8) {
        // The 16-bit register overlaps only data[0] and data[1]. Both are shifted out completely
        // within the eight bytes, so unlike the byte loop below this step has no leftover crc >> 8
        // term.
        const uint64_t w = Load64(data) ^ crc;
        crc = static_cast<uint16_t>(t[7][w & 0xFFu] ^ t[6][(w >> 8) & 0xFFu] ^ t[5][(w >> 16) & 0xFFu] ^
                                    t[4][(w >> 24) & 0xFFu] ^ t[3][(w >> 32) & 0xFFu] ^ t[2][(w >> 40) & 0xFFu] ^
                                    t[1][(w >> 48) & 0xFFu] ^ t[0][w >> 56]);
        data += 8;
        len -= 8;
    }
    // Handles the last 0 to 7 bytes; with len 0 the register comes back unchanged.
    for (uint32_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>(t[0][(crc ^ data[i]) & 0xFFu] ^ (crc >> 8));
    }
    return crc;
}

uint32_t Crc32Slice16(uint32_t crc, const uint8_t *data, uint32_t len) {
    const uint32_t(&t)[16][256] = s_crc32Slices.t;
    while (len >= 16) {
        // The 32-bit register is used up by the first four bytes, so the second word b is looked
        // up as it is. data[0] has 15 bytes after it and therefore uses t[15].
        const uint64_t a = Load64(data) ^ crc;
        const uint64_t b = Load64(data + 8);
        crc = t[15][a & 0xFFu] ^ t[14][(a >> 8) & 0xFFu] ^ t[13][(a >> 16) & 0xFFu] ^ t[12][(a >> 24) & 0xFFu] ^
              t[11][(a >> 32) & 0xFFu] ^ t[10][(a >> 40) & 0xFFu] ^ t[9][(a >> 48) & 0xFFu] ^ t[8][a >> 56] ^
              t[7][b & 0xFFu] ^ t[6][(b >> 8) & 0xFFu] ^ t[5][(b >> 16) & 0xFFu] ^ t[4][(b >> 24) & 0xFFu] ^
              t[3][(b >> 32) & 0xFFu] ^ t[2][(b >> 40) & 0xFFu] ^ t[1][(b >> 48) & 0xFFu] ^ t[0][b >> 56];
        data += 16;
        len -= 16;
    }
    for (uint32_t i = 0; i < len; ++i) {
        crc = t[0][(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

// Long runs are folded 64 bytes a step with carry-less multiplies where the CPU has them: a block
// of 128 bits k bytes ahead of the end of the run is worth (lo * x^(8k+32) + hi * x^(8k-32)) mod P,
// reflected and aligned for the multiply, which works for every reflected CRC up to 32 bits wide.
// What is left is a 16-byte block whose CRC from a zero register is the run's, and the tail.
constexpr uint64_t XPowMod(uint32_t e, uint32_t poly, int width) {
    uint64_t r = 1;
    for (uint32_t i = 0; i < e; ++i) {
        r <<= 1;
        if ((r >> width) != 0) {
            r ^= (1ull << width) | poly;
        }
    }
    return r;
}

// Reverses the width-bit remainder and shifts it so that its constant term sits at bit 32 for
// either width. For poly 0x1021, width 16 and e = 16 the remainder 0x1021 reverses to 0x8408, and
// shifting by 17 gives 0x108100000. With this alignment a product comes out multiplied by a
// further x^32, which the exponents chosen in MakeFoldKeys take into account.
constexpr uint64_t FoldKey(uint32_t poly, int width, uint32_t e) {
    const uint64_t v = XPowMod(e, poly, width);
    uint64_t r = 0;
    for (int i = 0; i < width; ++i) {
        r |= ((v >> i) & 1u) << (width - 1 - i);
    }
    return r << (33 - width);
}

// In every pair the first key multiplies the low 64 bits of a block and the second the high 64
// bits. mid holds two such pairs, 48 bytes first and then 32.
struct FoldKeys {
    uint64_t far[2];   // 64 bytes ahead: low and high half of a block
    uint64_t near[2];  // 16 bytes ahead
    uint64_t wide[2];  // 256 bytes ahead
    uint64_t mid[4];   // 48 and 32 bytes ahead
};

// To move a block k bytes on, its low half needs x^(8k+64) and its high half x^(8k). The x^32
// contributed by the key alignment is taken off, leaving 8k+32 and 8k-32: for 16 bytes these are
// 160 and 96, for 64 bytes 544 and 480.
constexpr FoldKeys MakeFoldKeys(uint32_t poly, int width) {
    return FoldKeys{{FoldKey(poly, width, 64 * 8 + 32), FoldKey(poly, width, 64 * 8 - 32)},
                    {FoldKey(poly, width, 16 * 8 + 32), FoldKey(poly, width, 16 * 8 - 32)},
                    {FoldKey(poly, width, 256 * 8 + 32), FoldKey(poly, width, 256 * 8 - 32)},
                    {FoldKey(poly, width, 48 * 8 + 32), FoldKey(poly, width, 48 * 8 - 32),
                     FoldKey(poly, width, 32 * 8 + 32), FoldKey(poly, width, 32 * 8 - 32)}};
}

// The polynomials are written unreflected here and must match the tables, whose entry 0x80 is the
// same polynomial bit-reversed: 0x1021 against 0x8408, 0x8005 against 0xA001, 0x04C11DB7 against
// 0xEDB88320. A mismatch would make long buffers disagree with short ones.
constexpr FoldKeys s_ccittFold = MakeFoldKeys(0x1021u, 16);
constexpr FoldKeys s_ibmFold = MakeFoldKeys(0x8005u, 16);
constexpr FoldKeys s_crc32Fold = MakeFoldKeys(0x04C11DB7u, 32);
// Both minimums equal what the fold functions load before their loops. A smaller value would let
// them read past the buffer and make the unsigned *len - 64 or *len - 256 wrap around.
constexpr uint32_t kFoldMinLen = 64;
constexpr uint32_t kWideFoldMinLen = 256;

#ifdef ULKA_CRC_CLMUL
bool CpuHasClmul() {
    // The checks run from the namespace-scope initializers further down, so the CPU feature data
    // is set up explicitly before it is queried.
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse4.1") != 0;
}

bool CpuHasWideClmul() {
    __builtin_cpu_init();
    // The plain check is included because FoldWide finishes with 128-bit multiplies.
    return CpuHasClmul() && __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("vpclmulqdq") != 0;
}

// Moves x ahead by the distance built into keys and adds the block found there. Selector 0x00
// multiplies the two low halves, 0x11 the two high halves; addition is xor. The target attribute
// permits these instructions in this function only, so callers must have checked the CPU first.
__attribute__((target("pclmul,sse4.1"))) __m128i FoldStep(__m128i x, __m128i keys, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, keys, 0x00), _mm_clmulepi64_si128(x, keys, 0x11)),
                         next);
}

// Folds *len >= 64 bytes into the 16 bytes of out; the register enters through the first bytes.
__attribute__((target("pclmul,sse4.1"))) const uint8_t *Fold(const FoldKeys &k, uint32_t crc, const uint8_t *p,
                                                              uint32_t *len, uint8_t *out) {
    const __m128i far = _mm_set_epi64x(static_cast<long long>(k.far[1]), static_cast<long long>(k.far[0]));
    const __m128i near = _mm_set_epi64x(static_cast<long long>(k.near[1]), static_cast<long long>(k.near[0]));
    // Xoring the register into the first four bytes is equivalent to starting from it, which is
    // why the folded block is later hashed from zero. A 16-bit register leaves the upper two of
    // those bytes untouched.
    __m128i x0 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
                               _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
    p += 64;
    uint32_t n = *len - 64;
    // Four independent lanes each jump 64 bytes, so no multiply waits for the result of another
    // lane.
    while (n >= 64) {
        x0 = FoldStep(x0, far, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        x1 = FoldStep(x1, far, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
        x2 = FoldStep(x2, far, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)));
        x3 = FoldStep(x3, far, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)));
        p += 64;
        n -= 64;
    }
    // The lanes lie 16 bytes apart, so each is carried onto the next until x3's position holds the
    // sum of all four.
    __m128i x = FoldStep(x0, near, x1);
    x = FoldStep(x, near, x2);
    x = FoldStep(x, near, x3);
    // Takes the remaining whole blocks and leaves 0 to 15 bytes for the tables. With *len = 100,
    // 64 bytes are loaded and two blocks folded here, so 4 bytes remain and the returned pointer
    // is 96 past the start.
    while (n >= 16) {
        x = FoldStep(x, near, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        p += 16;
        n -= 16;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), x);
    *len = n;
    return p;
}

// The same fold four blocks to a register, 256 bytes a step, where the CPU multiplies 512-bit
// registers lane by lane; *len >= 256. A frame of a media download is folded in four steps
// instead of sixteen.
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1"))) __m512i WideFoldStep(__m512i x, __m512i keys,
                                                                                __m512i next) {
    // Truth table 0x96 is a three-way xor, combining both products and the next data in one
    // instruction.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, keys, 0x00), _mm512_clmulepi64_epi128(x, keys, 0x11),
                                     next, 0x96);
}

__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1"))) const uint8_t *FoldWide(const FoldKeys &k, uint32_t crc,
                                                                                   const uint8_t *p, uint32_t *len,
                                                                                   uint8_t *out) {
    // The same key pair is copied to all four 128-bit lanes, since each lane travels the same
    // distance.
    const __m512i wide = _mm512_broadcast_i32x4(
        _mm_set_epi64x(static_cast<long long>(k.wide[1]), static_cast<long long>(k.wide[0])));
    const __m512i far = _mm512_broadcast_i32x4(
        _mm_set_epi64x(static_cast<long long>(k.far[1]), static_cast<long long>(k.far[0])));
    // _mm512_set_epi32 takes its highest element first, so the last argument puts the register
    // over the first four data bytes.
    __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(p), _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                          static_cast<int>(crc)));
    __m512i x1 = _mm512_loadu_si512(p + 64);
    __m512i x2 = _mm512_loadu_si512(p + 128);
    __m512i x3 = _mm512_loadu_si512(p + 192);
    p += 256;
    uint32_t n = *len - 256;
    while (n >= 256) {
        x0 = WideFoldStep(x0, wide, _mm512_loadu_si512(p));
        x1 = WideFoldStep(x1, wide, _mm512_loadu_si512(p + 64));
        x2 = WideFoldStep(x2, wide, _mm512_loadu_si512(p + 128));
        x3 = WideFoldStep(x3, wide, _mm512_loadu_si512(p + 192));
        p += 256;
        n -= 256;
    }
    // The registers lie 64 bytes apart, so the 64-byte keys collapse them into one. From *len =
    // 1000, 744 bytes are left after loading; two wide steps leave 232, three steps of 64 leave
    // 40, and two blocks of 16 leave 8 for the tables.
    __m512i x = WideFoldStep(x0, far, x1);
    x = WideFoldStep(x, far, x2);
    x = WideFoldStep(x, far, x3);
    while (n >= 64) {
        x = WideFoldStep(x, far, _mm512_loadu_si512(p));
        p += 64;
        n -= 64;
    }
    // The register's four blocks are carried 48, 32 and 16 bytes ahead onto its last one.
    const __m512i toLast = _mm512_set_epi64(0, 0, static_cast<long long>(k.near[1]), static_cast<long long>(k.near[0]),
                                            static_cast<long long>(k.mid[3]), static_cast<long long>(k.mid[2]),
                                            static_cast<long long>(k.mid[1]), static_cast<long long>(k.mid[0]));
    // The last block is already in place and has zero keys, so its products are zero; mask 0xC0
    // puts its two original 64-bit words back.
    const __m512i carried = _mm512_mask_mov_epi64(
        _mm512_xor_si512(_mm512_clmulepi64_epi128(x, toLast, 0x00), _mm512_clmulepi64_epi128(x, toLast, 0x11)), 0xC0, x);
    // Xors the upper half onto the lower twice, 512 to 256 to 128 bits, which sums the four
    // aligned blocks.
    const __m256i half = _mm256_xor_si256(_mm512_castsi512_si256(carried), _mm512_extracti64x4_epi64(carried, 1));
    __m128i r = _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
    const __m128i near = _mm_set_epi64x(static_cast<long long>(k.near[1]), static_cast<long long>(k.near[0]));
    while (n >= 16) {
        r = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(r, near, 0x00), _mm_clmulepi64_si128(r, near, 0x11)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        p += 16;
        n -= 16;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), r);
    *len = n;
    return p;
}
#else
bool CpuHasClmul() { return false; }
bool CpuHasWideClmul() { return false; }
// Without the x86 intrinsics these only have to satisfy the linker: the CPU checks above return
// false, so FoldRun leaves before reaching them.
const uint8_t *Fold(const FoldKeys &, uint32_t, const uint8_t *p, uint32_t *, uint8_t *) { return p; }
const uint8_t *FoldWide(const FoldKeys &, uint32_t, const uint8_t *p, uint32_t *, uint8_t *) { return p; }
#endif

// Set during dynamic initialization. A CRC requested earlier, from another static initializer,
// sees the zeroed value false and takes the table path, which gives the same result.
const bool s_cpuHasClmul = CpuHasClmul();
const bool s_cpuHasWideClmul = CpuHasWideClmul();
// Relaxed ordering is enough because the flags guard no other data. A thread that sees a change
// late merely uses the other path for that buffer.
std::atomic<bool> s_clmulAllowed{true};
std::atomic<bool> s_wideClmulAllowed{true};

bool UseClmul(uint32_t len) { return len >= kFoldMinLen && s_cpuHasClmul && s_clmulAllowed.load(std::memory_order_relaxed); }

bool UseWideClmul(uint32_t len) {
    return len >= kWideFoldMinLen && s_cpuHasWideClmul && s_wideClmulAllowed.load(std::memory_order_relaxed);
}

// Folds a long run into 16 bytes whose CRC from a zero register is the run's; false when the
// run is left to the tables.
bool FoldRun(const FoldKeys &k, uint32_t crc, const uint8_t **data, uint32_t *len, uint8_t (&folded)[16]) {
    // This test comes first and governs both folds, so clearing s_clmulAllowed also disables the
    // wide one. On false, data, len and folded are untouched.
    if (!UseClmul(*len)) return false;
    *data = UseWideClmul(*len) ? FoldWide(k, crc, *data, len, folded) : Fold(k, crc, *data, len, folded);
    return true;
}

uint16_t Crc16(const uint16_t (&t)[8][256], const FoldKeys &k, uint16_t crc, const uint8_t *data, uint32_t len) {
    uint8_t folded[16];
    // The starting register is already inside folded, so its 16 bytes are hashed from 0. FoldRun
    // has moved data and len on to the tail, which the next line continues with; without a fold
    // that line covers the whole buffer.
    if (FoldRun(k, crc, &data, &len, folded)) crc = Crc16Slice8(t, 0, folded, sizeof(folded));
    return Crc16Slice8(t, crc, data, len);
}

}  // namespace

// The register is only 8 bits wide, so the lookup replaces it entirely and no shifted remainder is
// xored in.
uint8_t UlkaCrc_crc8Update(uint8_t crc, uint8_t byte) { return s_crc8Table[crc ^ byte]; }

// Feeding a buffer through this byte by byte from ULKA_CCITT_CRC16_INIT gives the Calc result.
// From register 0x1189, byte 0x02 selects entry 0x8B, 0x3ADB, and xoring in 0x11 gives 0x3ACA.
uint16_t UlkaCrc_ccittCrc16Update(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>(s_ccittCrc16Table[(crc ^ byte) & 0xFFu] ^ (crc >> 8));
}

uint16_t UlkaCrc_ibmCrc16Update(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>(s_ibmCrc16Table[(crc ^ byte) & 0xFFu] ^ (crc >> 8));
}

uint32_t UlkaCrc_crc32Update(uint32_t crc, uint8_t byte) { return s_crc32Table[(crc ^ byte) & 0xFFu] ^ (crc >> 8); }

// Uses the byte table for any length; a len of 0 returns ULKA_CRC8_INIT without reading data.
uint8_t UlkaCrc_crc8Calc(const uint8_t *data, uint32_t len) {
    uint8_t crc = ULKA_CRC8_INIT;
    for (uint32_t i = 0; i < len; ++i) {
        crc = s_crc8Table[crc ^ data[i]];
    }
    return crc;
}

// Every V1 frame, media data included, is checked with it.
uint16_t UlkaCrc_ccittCrc16Calc(const uint8_t *data, uint32_t len) {
    return Crc16(s_ccittCrc16Slices.t, s_ccittFold, ULKA_CCITT_CRC16_INIT, data, len);
}

uint16_t UlkaCrc_ibmCrc16Calc(const uint8_t *data, uint32_t len) {
    return Crc16(s_ibmCrc16Slices.t, s_ibmFold, ULKA_IBM_CRC16_INIT, data, len);
}

// Every SDK frame is checked with it on the root task.
uint32_t UlkaCrc_crc32Calc(const uint8_t *data, uint32_t len) {
    uint32_t crc = ULKA_CRC32_INIT;
    uint8_t folded[16];
    // Same two stages as Crc16, with 16-byte slices, so the folded block takes exactly one table
    // step. The bare register is returned, with no final inversion.
    if (FoldRun(s_crc32Fold, crc, &data, &len, folded)) crc = Crc32Slice16(0, folded, sizeof(folded));
    return Crc32Slice16(crc, data, len);
}

// Returns whether the multiply can now be used, which is false on a CPU without it even when
// allowed is true. Buffers under 64 bytes use the tables regardless.
bool UlkaCrc_allowCarrylessMultiply(bool allowed) {
    s_clmulAllowed.store(allowed, std::memory_order_relaxed);
    return s_cpuHasClmul && allowed;
}

// The result covers only this switch and the CPU; the wide fold also needs the plain switch above
// to be on.
bool UlkaCrc_allowWideCarrylessMultiply(bool allowed) {
    s_wideClmulAllowed.store(allowed, std::memory_order_relaxed);
    return s_cpuHasWideClmul && allowed;
}
