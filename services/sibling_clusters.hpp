// Deployment data: the two software clusters beside the platform's on this ECU whose standard
// application software module data identifier 0xF1AF reports, the container through which the
// package manager lists each of them, and the identifier of each one's module. A deployment that
// places other clusters on the ECU changes this table and nothing else (see docs/services.md).
#pragma once

#include <array>
#include <cstdint>

namespace tavri::diag::deployment {

struct SiblingCluster {
    const char* cluster;    // the software cluster's name as the package manager knows it
    const char* container;  // the executable of that cluster that carries its version
    std::uint16_t module;   // the first identifier of the cluster's module record
};

// In the order of their module records, which come first in the answer.
inline constexpr std::array<SiblingCluster, 2> kSiblingClusters{{
    {"Connectivity", "connectivity-container", 0x0033},
    {"Vehicle", "vehicle-container", 0x0034},
}};

}  // namespace tavri::diag::deployment
