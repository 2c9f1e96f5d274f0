// A play (tour --play PROGRAM): the teacher acts as the program's clients,
// one act a line, and the tour tells what followed as the scenes tell it,
// while the program runs on between the acts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "stage/stage.hpp"

namespace tour::play {

// What the tour keeps of a play once it has ended (its diagram and trace
// file): false when it could not be written.
using Keep = std::function<bool(const std::vector<const Transcript*>&)>;

// Starts the program as its scene would, in this process's network
// namespace, takes acts from standard input (a prompt on a terminal) until
// quit, the end of the input or the program's own end, and returns the
// tour's exit status: 0 when everything went as the tour expects, 1 when
// not, 2 when the program cannot be played.
int play(const std::string& program, const Settings& settings, const Keep& keep);

}  // namespace tour::play
