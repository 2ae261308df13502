// The policy file that a KX09's firewall fetches from this program. Its content is opaque here:
// it is served byte for byte as it was built in (see data/README.md to replace it).
#ifndef ULKA_VEHICLE_POLICY_FILE_H
#define ULKA_VEHICLE_POLICY_FILE_H

#include <cstddef>
#include <cstdint>

namespace KRO {
namespace ULKA {

inline constexpr size_t kPolicyFileSize = 369;

// Defined by a source generated from data/policy_file.bin at build time.
extern const uint8_t s_ulkaPolicyFileBinaryArray[kPolicyFileSize];

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_POLICY_FILE_H
