#include "registry.hpp"

#include <sstream>

namespace suite {

extern const char* const registry_text;

namespace {

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::vector<ProgramEntry> parse(const std::string& text) {
    std::vector<ProgramEntry> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (trimmed(line).empty() || trimmed(line)[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');) f.push_back(trimmed(field));
        if (f.size() != 8) continue;  // the build refuses such a line, so it never gets here
        const bool threads = ("," + f[4] + ",").find(",threads,") != std::string::npos;
        entries.push_back({f[0], f[1], f[2], f[3], f[4], threads, f[5], f[6], f[7]});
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
