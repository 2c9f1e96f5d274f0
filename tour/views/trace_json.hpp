// The visits in the Trace Event format that Perfetto's UI and
// chrome://tracing open: each process and thread a track, each traced call a
// slice with its decoded arguments, each stretch of bytes a flow from the
// write that sent it to the read that took it, the asides as instant events.
#pragma once

#include <string>
#include <vector>

#include "events/transcript.hpp"

namespace tour {

std::string trace_json(const std::vector<const Transcript*>& transcripts);

}  // namespace tour
