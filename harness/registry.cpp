/*
 * Turns the registry text, one program a line with ten fields between bars, into ProgramEntry
 * values. The first call of registry() parses it, and later calls share that unchanged list.
 * registry_entry() searches it in order, so the first of two equal names wins and its pointers
 * hold until static objects are destroyed.
 */
#include "registry.hpp"

#include <algorithm>
#include <sstream>

namespace suite {

extern const char* const registry_text;

namespace {

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

Wire wire_of(const std::string& word) {
    if (word == "echo-text") return Wire::echo_text;
    if (word == "echo-block") return Wire::echo_block;
    if (word == "chat-line") return Wire::chat_line;
    if (word == "chat-frame") return Wire::chat_frame;
    return Wire::none;  // "-"; the build refuses any other word
}

// Items keep their spaces: "a, b" gives "a" and " b".
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> items;
    if (list == "-") return items;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) items.push_back(item);
    return items;
}

std::vector<ProgramEntry> parse(const std::string& text) {
    std::vector<ProgramEntry> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (trimmed(line).empty() || trimmed(line)[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        // getline yields nothing after a final bar, so a line ending at its ninth bar gives nine
        // fields and is skipped.
        for (std::string field; std::getline(fields, field, '|');) f.push_back(trimmed(field));
        if (f.size() != 10) continue;  // the build refuses such a line, so it never gets here
        const std::vector<std::string> libraries = split(f[4]);
        const bool threads = std::find(libraries.begin(), libraries.end(), "threads") != libraries.end();
        // Values go in by position, so their order must match ProgramEntry's members; threads is
        // derived from f[4] and takes no field.
        entries.push_back({f[0], f[1], f[2], f[3], f[4], threads, f[5], f[6], wire_of(f[7]), split(f[8]), f[9]});
    }
    return entries;
}

}  // namespace

const std::vector<ProgramEntry>& registry() {
    static const std::vector<ProgramEntry> entries = parse(registry_text);
    return entries;
}

const ProgramEntry* registry_entry(const std::string& name) {
    for (const auto& e : registry())
        if (e.name == name) return &e;
    return nullptr;
}

}  // namespace suite
