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

// What the table of guards says of a guard beside what the tour does with it.
struct GuardNote {
    std::string fault{};  // the fault it keeps away, in a few words
    std::string tests{};  // the single-fault tests that hold it, in backticks, or "none" and why
};

struct Lesson {
    std::vector<Scene> scenes{};
    std::vector<Guard> guards{};
    // By program: why it has no guard to take away (the end of the guard list).
    std::map<std::string, std::string> unguarded{};
    // By guard (PROGRAM:GUARD): its line of the table of guards.
    std::map<std::string, GuardNote> notes{};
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

// The table of guards, in Markdown: a row for each guard, with the fault it
// keeps away, its name and file, how the tour takes it away and what its two
// runs saw, and the tests that hold it. What the runs saw comes from the
// recordings in `recordings` (NAME.guards, as tour/run --handout --record
// writes them); a guard without one says what its runs are to show.
std::string guard_table(const std::string& recordings);

}  // namespace tour
