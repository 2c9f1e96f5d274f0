// The table of guards that the build puts in its reliability page: made
// from what the lessons declare and what the recorded runs of the guards saw,
// so that a program's guards are written down once, in its own lesson.
#include <string>

#include "files.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

// A cell of a Markdown table: a bar in it would end the cell.
std::string cell(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
}

// What the two runs of the guard saw, as the recording of its program's
// guards holds it ("PROGRAM:GUARD: as it is, …; without it, …"), or "".
std::string recorded(const std::string& recordings, const Guard& g) {
    if (recordings.empty()) return "";
    const std::string head = guard_id(g) + ": ";
    for (const std::string& line : suite::lines_of(suite::read_file(recordings + "/" + g.program + ".guards")))
        if (line.starts_with(head)) return line.substr(head.size());
    return "";
}

const GuardNote* note_of(const Guard& g) {
    for (const Lesson& l : lessons())
        if (const auto n = l.notes.find(guard_id(g)); n != l.notes.end()) return &n->second;
    return nullptr;
}

}  // namespace

std::string guard_table(const std::string& recordings) {
    std::string t =
        "| fault | guard (file) | how the tour takes it away, and what its two runs saw | "
        "the single-fault test that holds it |\n|---|---|---|---|\n";
    for (const Guard* guard : declared_guards().guards) {
        const Guard& g = *guard;
        const GuardNote* note = note_of(g);
        const std::string fault = note && !note->fault.empty() ? note->fault : g.prevents;
        const std::string tests = note && !note->tests.empty() ? note->tests : "none named";
        std::string seen = recorded(recordings, g);
        if (seen.empty()) {
            seen = "not recorded; its runs are to show: as it is, " + g.survives;
            if (!g.fails.empty()) seen += "; without it, " + g.fails;
        }
        t += "| " + cell(fault) + " | `" + guard_id(g) + "` (" + g.source + ") | " + cell(g.how) + "; " + cell(seen) +
             " | " + cell(tests) + " |\n";
    }
    return t;
}

}  // namespace tour
