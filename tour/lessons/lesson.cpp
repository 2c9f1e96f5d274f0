/*
 * Gathers lessons in one list as their files call declare before main, then answers lookups by
 * walking it: a program's scene, or the guards and reasons in registry order.
 */
#include "lessons/lesson.hpp"

#include <algorithm>

#include "registry.hpp"

namespace tour {

namespace {

std::vector<Lesson>& all() {
    // Built at the first call, so a declaration from another file finds the list ready whatever
    // order the files are initialised in.
    static std::vector<Lesson> lessons;
    return lessons;
}

}  // namespace

bool declare(Lesson lesson) {
    all().push_back(std::move(lesson));
    return true;
}

const std::vector<Lesson>& lessons() {
    return all();
}

const Scene* scene_of(const std::string& program) {
    for (const auto& l : lessons())
        for (const auto& s : l.scenes)
            if (std::find(s.programs.begin(), s.programs.end(), program) != s.programs.end()) return &s;
    return nullptr;
}

Declared declared_guards() {
    Declared d;
    for (const auto& p : suite::registry())
        for (const auto& l : lessons()) {
            for (const Guard& g : l.guards)
                if (g.program == p.name) d.guards.push_back(&g);
            if (const auto why = l.unguarded.find(p.name); why != l.unguarded.end())
                d.unguarded.emplace_back(p.name, why->second);
        }
    return d;
}

}  // namespace tour
