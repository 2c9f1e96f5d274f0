// The system calls of a scene's programs, as the tour shows them with
// --syscalls (the lines themselves come from import/trace.hpp's reading of
// each trace): what those lines mean.
#pragma once

#include <string>

namespace tour {

// What the lines of --syscalls mean, a few lines to print before the scenes.
std::string legend();

}  // namespace tour
