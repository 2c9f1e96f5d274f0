// The Debian package, as a teacher setting up a lab machine gets it: built by
// cpack from the install rules, unpacked with dpkg-deb into a scratch folder,
// and tried there.
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "page_lint.hpp"
#include "process.hpp"
#include "registry.hpp"

namespace {

namespace fs = std::filesystem;

const std::string doc_dir = std::string("usr/share/doc/") + PACKAGE_NAME;

// Builds the package into a scratch folder and unpacks it there.
class Package : public testing::Test {
protected:
    void SetUp() override {
        std::string output;
        ASSERT_EQ(suite::run_command({CPACK_COMMAND, "--config", CPACK_CONFIG, "-G", "DEB", "-B", dir_.path()},
                                     &output),
                  0)
            << output;
        for (const auto& entry : fs::directory_iterator(dir_.path()))
            if (entry.path().extension() == ".deb") deb_ = entry.path().string();
        ASSERT_FALSE(deb_.empty()) << "cpack wrote no .deb into " << dir_.path() << "\n" << output;
        root_ = dir_.path() + "/root";
        ASSERT_EQ(suite::run_command({"dpkg-deb", "-x", deb_, root_}, &output), 0) << output;
    }

    // One field of the package's control file.
    std::string field(const std::string& name) {
        std::string value;
        EXPECT_EQ(suite::run_command({"dpkg-deb", "-f", deb_, name}, &value), 0) << value;
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }

    suite::TempDir dir_;
    std::string deb_;
    std::string root_;
};

// The names of the packages in a Depends field, without versions.
std::set<std::string> package_names(const std::string& depends) {
    std::set<std::string> names;
    std::istringstream parts(depends);
    for (std::string part; std::getline(parts, part, ',');) {
        const auto first = part.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        names.insert(part.substr(first, part.find_first_of(" (", first) - first));
    }
    return names;
}

TEST_F(Package, HoldsTheProgramsTheirPagesAndTheServiceFiles) {
    const std::string examples = doc_dir + "/examples/" + SERVICE;
    std::set<std::string> expected = {doc_dir + "/copyright", examples + ".xinetd", examples + ".socket",
                                      examples + "@.service"};
    for (const auto& p : suite::registry()) {
        expected.insert("usr/bin/" + p.name);
        expected.insert("usr/share/man/man1/" + p.name + ".1.gz");
    }
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_))
        if (!entry.is_directory()) found.insert(fs::relative(entry.path(), root_).string());
    EXPECT_EQ(found, expected);
    for (const auto& p : suite::registry()) {
        const auto perms = fs::status(root_ + "/usr/bin/" + p.name).permissions();
        EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none) << p.name;
    }
    EXPECT_EQ(field("Package"), PACKAGE_NAME);
    EXPECT_EQ(field("Architecture"), "amd64");
}

TEST_F(Package, DependsOnTheCAndCxxRuntimeAlone) {
    std::set<std::string> allowed = {"libc6", "libstdc++6", "libgcc-s1"};
    if (std::string(SUITE_SANITIZER) == "address") allowed.insert({"libasan8", "libubsan1"});
    if (std::string(SUITE_SANITIZER) == "thread") allowed.insert("libtsan2");
    allowed.insert("liburing2");  // carillon's io_uring: the one library a program links beyond the C library
    const auto names = package_names(field("Depends"));
    // The programs call the C library alone, so the linker may drop the C++
    // runtime; whatever the binaries do link must be named.
    EXPECT_TRUE(names.count("libc6")) << field("Depends");
    for (const auto& name : names) EXPECT_TRUE(allowed.count(name)) << name << " in " << field("Depends");
}

TEST_F(Package, ProgramRunsFromTheUnpackedTree) {
    std::string output;
    EXPECT_EQ(suite::run_command({root_ + "/usr/bin/abacus"}, &output), 0) << output;
    EXPECT_NE(output.find("SUM (0-99) : 4950"), std::string::npos) << output;
}

TEST_F(Package, PagesAreCleanWhereTheyAreInstalled) {
    // References between the pages resolve in the unpacked tree's manual.
    const std::string manpath = root_ + "/usr/share/man:";
    for (const auto& p : suite::registry())
        for (const auto& problem :
             manual::page_problems(root_ + "/usr/share/man/man1/" + p.name + ".1.gz", manpath))
            ADD_FAILURE() << problem;
}

}  // namespace
