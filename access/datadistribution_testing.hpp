// For tests only: functions that the data-distribution client runs at points of its work, so that
// a test can hold it there or learn that it got there. None is set unless a test sets one; an
// empty function removes it.
#pragma once

#include <cstdint>
#include <functional>

namespace tavri::diag::ecudiag_datadistribution::testing {

// Runs in every refresh of a DID, between the read of its bytes and their store, so that a test
// can hold one refresh exactly there while another runs.
void SetPauseAfterRead(std::function<void(std::uint64_t did)> pause);
// Runs on the client's worker once the refresh of every item for a new instance of the service
// has ended: a DID registered from then on was not among its items.
void SetAfterRefreshAll(std::function<void()> done);
// Runs when a read of a DID from the service ends without an answer: stopped is true when the
// client's destruction ended the wait, false when the read's bound passed first.
void SetReadUnanswered(std::function<void(std::uint64_t did, bool stopped)> unanswered);

}  // namespace tavri::diag::ecudiag_datadistribution::testing
