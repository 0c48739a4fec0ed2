// For tests only: a pause that the data-distribution client makes in every refresh of a DID,
// between the read of its bytes and their store, so that a test can hold one refresh exactly there
// while another runs. None is set unless a test sets one; an empty function removes it.
#pragma once

#include <cstdint>
#include <functional>

namespace tavri::diag::ecudiag_datadistribution::testing {

void SetPauseAfterRead(std::function<void(std::uint64_t did)> pause);

}  // namespace tavri::diag::ecudiag_datadistribution::testing
