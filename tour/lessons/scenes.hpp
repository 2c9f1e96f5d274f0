// The scenes of the tour: each starts one program (or two side by side),
// drives it as a user would and writes what happened into its transcript.
#pragma once

#include "stage/stage.hpp"

namespace tour {

// Ports of the scenes that choose their own; each scene has its own, so
// that they can run at the same time.
constexpr int ricochet_port = 3601;
constexpr int porter_port = 3602;
constexpr int canyon_port = 3603;
constexpr int holler_canyon_port = 3604;  // the canyon that holler talks to, through the tour
constexpr int holler_relay_port = 3605;   // where the tour shows holler's frames on their way
constexpr int knocker_open_port = 3606;
constexpr int knocker_closed_port = 3607;
constexpr int holler_closed_port = 3608;
constexpr int chorus_port = 3609;
constexpr int canvass_port = 3610;
constexpr int carillon_port = 3611;

// One scene: the programs of the registry it shows, how to run it, and
// what one unit of work is in the trace of each program it starts, for
// --syscalls.
struct Scene {
    std::vector<std::string> programs;
    void (*run)(Stage&);
    double seconds;  // about how long it takes
    SceneUnits units;
};

// The scenes of each folder of programs, in the order of the registry.
extern const std::vector<Scene> chat_scenes;
extern const std::vector<Scene> echo_scenes;
extern const std::vector<Scene> inet6_scenes;
extern const std::vector<Scene> concurrency_scenes;

}  // namespace tour
