#include "xinetd.hpp"

#include <pwd.h>
#include <unistd.h>

#include <sstream>

#include "files.hpp"

namespace suite {

extern const char* const xinetd_entry_text;

namespace {

// Where the line's key starts, when the line sets `key`; npos otherwise.
size_t key_at(const std::string& line, const std::string& key) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) return std::string::npos;
    const size_t equals = line.find_first_not_of(" \t", start + key.size());
    if (equals == std::string::npos || line[equals] != '=') return std::string::npos;
    return start;
}

// Whether this process's user namespace forbids setgroups, as one made
// without privilege does.
bool groups_denied() {
    return read_file("/proc/self/setgroups").rfind("deny", 0) == 0;
}

// The ID outside this user namespace of `id` inside it, from the
// "INSIDE OUTSIDE COUNT" lines of /proc/self/uid_map or gid_map.
unsigned outside(const std::string& map, unsigned id) {
    std::istringstream lines(read_file("/proc/self/" + map));
    for (unsigned inside, out, count; lines >> inside >> out >> count;)
        if (id >= inside && id - inside < count) return out + (id - inside);
    return id;
}

}  // namespace

std::string xinetd_user() {
    const uid_t uid = groups_denied() ? outside("uid_map", geteuid()) : geteuid();
    const passwd* user = getpwuid(uid);
    return user ? user->pw_name : std::to_string(uid);
}

Options xinetd_options(Options options) {
    if (groups_denied()) options.as_user = {outside("uid_map", geteuid()), outside("gid_map", getegid())};
    return options;
}

std::string shipped_xinetd_entry() {
    return xinetd_entry_text;
}

std::string setting(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (key_at(line, key) == std::string::npos) continue;
        const size_t value = line.find_first_not_of(" \t", line.find('=') + 1);
        return value == std::string::npos ? "" : line.substr(value);
    }
    return "";
}

std::string with_setting(const std::string& text, const std::string& key, const std::string& value,
                         const std::string& equals) {
    std::istringstream lines(text);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        const size_t start = key_at(line, key);
        if (start != std::string::npos && !setting(line, key).empty())
            line = line.substr(0, start) + key + equals + value;
        out += line + "\n";
    }
    return out;
}

std::string xinetd_config(const XinetdConfig& config) {
    std::string text = "defaults\n{\n    log_type = FILE " + config.log + "\n";
    for (const auto& [key, value] : config.defaults) text += "    " + key + " = " + value + "\n";
    text += "}\n\n";

    // The entry's lines, with its settings changed, removed or added before its closing brace.
    std::istringstream lines(shipped_xinetd_entry());
    std::vector<bool> used(config.settings.size());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("service ", 0) == 0 && !config.service.empty()) line = "service " + config.service;
        if (line == "}") {
            for (size_t i = 0; i < config.settings.size(); ++i)
                if (!used[i] && !config.settings[i].second.empty())
                    text += "    " + config.settings[i].first + " = " + config.settings[i].second + "\n";
        }
        bool removed = false;
        for (size_t i = 0; i < config.settings.size(); ++i) {
            const auto& [key, value] = config.settings[i];
            const size_t start = key_at(line, key);
            if (start == std::string::npos) continue;
            used[i] = true;
            removed = value.empty();
            // The shipped alignment of "=" is kept where the new value fits it.
            line = line.substr(0, line.find('=') + 1) + " " + value;
        }
        if (!removed) text += line + "\n";
    }
    return text;
}

}  // namespace suite
