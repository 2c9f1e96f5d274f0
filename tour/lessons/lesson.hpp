// A lesson: what one program (or two shown side by side) brings to the
// tour, declared in the program's own file under lessons/<folder>/: its
// scene, with the asides that say what it shows, its guards with what each
// prevents and how the tour takes it away, and why a program has no guard.
// The tour, its guard list and its checks are made from what the lessons
// declare. Each scene and each guard's run has a network namespace of its
// own, so every one of them listens on its program's own port.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lessons/scenes.hpp"
#include "stage/without.hpp"

namespace tour {

struct Lesson {
    std::vector<Scene> scenes{};
    std::vector<Guard> guards{};
    // By program: why it has no guard to take away (the end of the guard list).
    std::map<std::string, std::string> unguarded{};
    std::string file{};  // where it is declared: __FILE__
};

// Adds a lesson to the tour; a lesson's file calls it for a constant of its
// own (`const bool declared = declare({...});`), before main.
bool declare(Lesson lesson);

// Every lesson declared.
const std::vector<Lesson>& lessons();

// The scene that shows the program, or null.
const Scene* scene_of(const std::string& program);

// The guards in the order of the registry's programs, and the programs
// that have none with the reason.
Declared declared_guards();

}  // namespace tour
