// The scenes of the tour: each starts one program (or two side by side),
// drives it as a user would and writes what happened into its transcript.
#pragma once

#include "stage/stage.hpp"

namespace tour {

// One scene: the programs of the registry it shows, how to run it, and
// what one unit of work is in the trace of each program it starts, for
// --syscalls.
struct Scene {
    std::vector<std::string> programs;
    void (*run)(Stage&);
    double seconds;  // about how long it takes
    SceneUnits units;
};

}  // namespace tour
