// For tests only: forget the cached partition, as a new process would start.
#pragma once

namespace tavri::tools::testing {

void ResetPartitionCache();

}  // namespace tavri::tools::testing
