// Which partition of the ECU this process runs in, read once from the key-value store, and the
// start-up lines that name the partition and the software version.
#pragma once

#include <cstdint>

#include "config/ecudiag_kvsdb_parser_iface.hpp"

namespace tavri::tools {

class SoftwareIdentification {
  public:
    enum ePartitionName : std::uint32_t {
        UNKNOWN = 0,
        ADAPTIVE = 1,
        HOUSEKEEPING = 2,
        JAVA = 3,
        NOT_READ = 4,
    };

    // The partition; read from the store until the key has been read once, then cached for good.
    static ePartitionName GetPartitionName(
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader);
};

// Logs the partition and the partition's version number.
void PrintSoftwareDetails(tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader);

}  // namespace tavri::tools
