// A visit as a time-space diagram in SVG: a lane for each client and for
// each process and thread of the programs, time running down one row per
// event, each stretch of bytes an arrow from the write that sent it to the
// read that took it, the asides as notes beside the lanes.
#pragma once

#include <string>

#include "events/transcript.hpp"

namespace tour {

// With `calls`, the traced calls are marks on their lanes, each wait a bar
// from where it began to where it returned, each wake-up an arrow.
std::string diagram_svg(const Transcript& t, bool calls);

}  // namespace tour
