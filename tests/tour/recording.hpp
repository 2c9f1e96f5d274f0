// The recording of every scene of the tour, with its system calls, that the
// tour's tests read instead of running the scenes again: made once for them
// all by the test tour_recording (CTest's fixture), or, for a test process
// run on its own, by that process.
#pragma once

#include <string>
#include <vector>

namespace tour_test {

// The folder of the recording: NAME.record for every scene, and what the
// recording run printed (output), its exit status (status), its diagrams
// (diagrams/NAME.svg) and its trace file (trace.json).
const std::string& recording();

// The same scenes recorded without --syscalls, with what that run printed
// (output) and its status (status).
std::string plain_recording();

// The same scenes drawn without --syscalls: NAME.svg, with what that run
// printed (output) and its status (status).
std::string plain_drawing();

// `tour --render DIR ARGS...`, DIR the recording: its status, and its output.
int render(const std::vector<std::string>& args, std::string& output);

}  // namespace tour_test
