// Files: a private temporary directory, whole files read and split into
// lines, and the stock tools installed on the machine.
#pragma once

#include <string>
#include <vector>

namespace suite {

// A private temporary directory, removed with everything in it at scope end.
class TempDir {
public:
    // /tmp/PREFIX-XXXXXX, or wherever TMPDIR says.
    explicit TempDir(const std::string& prefix = "suite-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file in the directory and returns its path; throws when it cannot.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// Writes the whole file; false when it cannot.
bool write_file(const std::string& path, const std::string& text);
// The whole text of a file, or "" when it cannot be read.
std::string read_file(const std::string& path);
// A text's lines, without their newlines; a last line without one counts too.
std::vector<std::string> lines_of(const std::string& text);

// Where a stock tool is installed: the first executable `name` in a folder
// of PATH or, since a user's PATH often lacks them, in /usr/local/sbin,
// /usr/sbin or /sbin; "" when there is none.
std::string find_tool(const std::string& name);

}  // namespace suite
