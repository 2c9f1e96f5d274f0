// The visits in the Trace Event format, as its viewers read it: each process
// and thread a track, each traced call a slice with its decoded arguments
// (one that never returned lasting until its process ended, the exits
// moments), the loops summed up as slices around their calls, each stretch
// of bytes a flow from the write that sent it to the return of the read that
// took it, each wake-up one from the wake to the return of the wait it ended
// (a receipt, a short slice at the end of that call, is where it arrives),
// the asides as instant events. Times are in microseconds, as every reader takes them.
#pragma once

#include <string>
#include <vector>

#include "events/transcript.hpp"

namespace tour {

std::string trace_json(const std::vector<const Transcript*>& transcripts);

}  // namespace tour
