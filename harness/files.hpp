// Files for a test: a private temporary directory, and whole files read.
#pragma once

#include <string>

namespace suite {

// A private temporary directory, removed with everything in it at scope end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file in the directory and returns its path; throws when it cannot.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// The whole text of a file, or "" when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace suite
