/*
 * Wraps mkdtemp, file streams and a search of PATH: a temporary directory keeps the path that
 * mkdtemp filled in, writes through the same write_file that is open to callers, and deletes its
 * tree in the destructor.
 */
#include "files.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace suite {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports failure there instead of throwing out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    std::string file = path_ + "/" + name;
    if (!write_file(file, text)) throw std::runtime_error("cannot write " + file);
    return file;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // Buffered text may fail only as it goes out, so the stream is tested after a flush; a file
    // that did not open gives false here too.
    return static_cast<bool>(out.flush());
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string find_tool(const std::string& name) {
    const char* env_path = std::getenv("PATH");
    const std::string path = std::string(env_path ? env_path : "") + ":/usr/local/sbin:/usr/sbin:/sbin";
    for (size_t from = 0; from <= path.size();) {
        size_t to = path.find(':', from);
        if (to == std::string::npos) to = path.size();
        const std::string candidate = path.substr(from, to - from) + "/" + name;
        // An empty entry, as in "/bin::/sbin", has to equal from and is skipped, or the candidate
        // would be "/" + name.
        if (to > from && access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return "";
}

}  // namespace suite
