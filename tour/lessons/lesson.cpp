#include "lessons/lesson.hpp"

#include <algorithm>

#include "registry.hpp"

namespace tour {

namespace {

std::vector<Lesson>& all() {
    static std::vector<Lesson> lessons;
    return lessons;
}

// The programs a lesson shows: those of its scenes, its guards and its reasons.
std::string shown(const Lesson& l) {
    std::string names;
    for (const auto& s : l.scenes)
        for (const auto& p : s.programs) names += (names.empty() ? "" : " and ") + p;
    return names.empty() ? l.file : names;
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

std::string port_clashes() {
    std::map<int, std::string> taken;
    std::string clashes;
    for (const auto& l : lessons())
        for (int port : l.ports) {
            const auto [at, fresh] = taken.insert({port, shown(l)});
            if (!fresh || port == suite::chat_port)
                clashes += (clashes.empty() ? "" : "; ") + std::string("port ") + std::to_string(port) +
                           ": " +
                           (fresh ? shown(l) + " (the chat servers' port, taken in turns)"
                                  : at->second + " and " + shown(l));
        }
    return clashes;
}

}  // namespace tour
