// The Debian package, as a teacher setting up a lab machine gets it: built by
// cpack from the install rules, unpacked with dpkg-deb into a scratch folder,
// and tried there. In the package's build (the package preset) it is also
// judged as Debian judges a package: by lintian and by hardening-check.
#include <cctype>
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
constexpr bool debian_build = DEBIAN_BUILD;
constexpr const char* other_build = "the package's own build is the package preset's "
                                    "(cmake --workflow --preset package)";

// Runs a command that must succeed; its output without the final newlines.
std::string output_of(const std::vector<std::string>& argv) {
    std::string output;
    EXPECT_EQ(suite::run_command(argv, &output), 0) << argv.front() << ": " << output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// The package, built and unpacked once for all these tests by the test
// package_made (CTest's fixture), or, for a test process run on its own, by
// that process into a scratch folder.
class Package : public testing::Test {
protected:
    void SetUp() override {
        std::string made = PACKAGE_MADE;
        if (!fs::exists(made + "/root")) {
            made = dir_.path() + "/made";
            std::string output;
            ASSERT_EQ(suite::run_command({"sh", std::string(SOURCE_DIR) + "/tests/package/make_package.sh",
                                          CPACK_COMMAND, CPACK_CONFIG, made},
                                         &output),
                      0)
                << output;
        }
        for (const auto& entry : fs::directory_iterator(made))
            if (entry.path().extension() == ".deb") deb_ = entry.path().string();
        ASSERT_FALSE(deb_.empty()) << "no .deb in " << made;
        root_ = made + "/root";
    }

    // One field of the package's control file.
    std::string field(const std::string& name) { return output_of({"dpkg-deb", "-f", deb_, name}); }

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

TEST_F(Package, HoldsTheProgramsTheirPagesAndTheirDocuments) {
    const std::string examples = doc_dir + "/examples/" + SERVICE;
    std::set<std::string> expected = {doc_dir + "/copyright",
                                      doc_dir + "/changelog.gz",
                                      std::string("usr/share/lintian/overrides/") + PACKAGE_NAME,
                                      examples + ".xinetd",
                                      examples + ".socket",
                                      examples + "@.service"};
    for (const auto& p : suite::registry()) {
        expected.insert("usr/bin/" + p.name);
        expected.insert("usr/share/man/man1/" + p.name + ".1.gz");
        // A lab that installs the package has the sheet of each program's
        // subsystem and, for each program recorded in docs/recordings, its
        // printable handout, as the build drew it (as PDF where it had a
        // browser to print it); the diagrams the README links come with
        // the rest of docs/.
        expected.insert(doc_dir + "/lab/" + p.folder + ".md");
        if (!fs::exists(std::string(SOURCE_DIR) + "/docs/recordings/" + p.name + ".record")) continue;
        for (const std::string& doc : {"handouts/" + p.name + ".html", "handouts/" + p.name + ".svg"})
            expected.insert(doc_dir + "/" + doc);
        if (HANDOUT_PDFS) expected.insert(doc_dir + "/handouts/" + p.name + ".pdf");
    }
    for (const char* doc : {"handouts/index.html", "handouts/handout.css", "lab/README.md", "lab/exercises"})
        expected.insert(doc_dir + "/" + doc);
    expected.insert(std::string("usr/share/doc-base/") + PACKAGE_NAME + "-handouts");
    // And the rest of docs/, as the tree holds it, but the recordings the
    // build draws from.
    const std::string docs = std::string(SOURCE_DIR) + "/docs";
    for (const auto& entry : fs::recursive_directory_iterator(docs)) {
        const std::string file = fs::relative(entry.path(), docs).string();
        if (!entry.is_directory() && !file.starts_with("recordings/")) expected.insert(doc_dir + "/" + file);
    }
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_))
        if (!entry.is_directory()) found.insert(entry.path().lexically_relative(root_).string());  // a link as itself
    std::string missing, unexpected;
    for (const auto& f : expected)
        if (!found.count(f)) missing += " " + f;
    for (const auto& f : found)
        if (!expected.count(f)) unexpected += " " + f;
    EXPECT_EQ(found, expected) << "missing:" << missing << "\nnot expected:" << unexpected;
    // The reliability page is the one the build made, with its tables.
    const std::string reliability = suite::read_file(root_ + "/" + doc_dir + "/reliability.md");
    EXPECT_EQ(reliability, suite::read_file(SUITE_DOCS_RELIABILITY));
    EXPECT_NE(reliability.find("<!-- The table of guards: made by the build -->\n| fault | guard (file) |"),
              std::string::npos);
    // The exercises' declarations as the grader reads them in the tree.
    EXPECT_EQ(suite::read_file(root_ + "/" + doc_dir + "/lab/exercises"),
              suite::read_file(std::string(SOURCE_DIR) + "/lab/exercises"));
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

// The changelog is Debian's format, its newest entry this release, signed by
// the package's maintainer.
TEST_F(Package, ChangelogOpensWithThisRelease) {
    const std::string changelog =
        dir_.write("changelog", output_of({"gzip", "-d", "-c", root_ + "/" + doc_dir + "/changelog.gz"}) + "\n");
    EXPECT_EQ(output_of({"dpkg-parsechangelog", "-l", changelog, "-S", "Version"}), PACKAGE_VERSION);
    EXPECT_EQ(field("Version"), PACKAGE_VERSION);
    EXPECT_EQ(output_of({"dpkg-parsechangelog", "-l", changelog, "-S", "Maintainer"}), field("Maintainer"));
}

// Every other test of this build ran the package's own bytes.
TEST_F(Package, TheTestedProgramsAreThePackaged) {
    if (!debian_build) GTEST_SKIP() << other_build;
    for (const auto& p : suite::registry())
        EXPECT_TRUE(suite::read_file(root_ + "/usr/bin/" + p.name) == suite::read_file(suite::program_path(p.name)))
            << p.name << " differs from " << suite::program_path(p.name);
}

// Debian's checker reports nothing but what the package overrides, each
// override with its reason. Its tags are the lines "E: package: tag ..."
// (E, W, I, P, X, and O for an override); other lines are its own notices.
TEST_F(Package, LintianReportsNothing) {
    if (!debian_build) GTEST_SKIP() << other_build;
    const std::string lintian = suite::find_tool("lintian");
    if (lintian.empty()) GTEST_SKIP() << "lintian is not installed";
    std::string output;
    const int status = suite::run_command(
        {lintian, "--no-cfg", "-E", "-I", "--pedantic", "--fail-on", "error,warning,info,pedantic,experimental", deb_},
        &output);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 2 && std::isupper(static_cast<unsigned char>(line[0])) && line.compare(1, 2, ": ") == 0)
            ADD_FAILURE() << line;
    EXPECT_EQ(status, 0) << output;
}

// The programs as hardening-check (devscripts) sees them. Each is
// position-independent, its relocations read-only and bound at start. The
// stack protector and the fortified calls show only where the compiler had
// something to protect (doorbell and freewheel keep no array on the stack;
// porter's one read is proven safe at compile time), so those must show in
// some program, not in each. Debian 12's flags ask for no control-flow
// protection, which hardening-check reports missing: its exit status is
// not the verdict here.
TEST_F(Package, ProgramsAreHardened) {
    if (!debian_build) GTEST_SKIP() << other_build;
    const std::string check = suite::find_tool("hardening-check");
    if (check.empty()) GTEST_SKIP() << "hardening-check (devscripts) is not installed";
    const std::vector<std::string> in_each = {"Position Independent Executable", "Read-only relocations",
                                              "Immediate binding"};
    const std::vector<std::string> in_some = {"Stack protected", "Fortify Source functions"};
    std::set<std::string> found_somewhere;
    for (const auto& p : suite::registry()) {
        std::string output;
        suite::run_command({check, root_ + "/usr/bin/" + p.name}, &output);
        std::set<std::string> found;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(": yes");
            if (line.starts_with(" ") && colon != std::string::npos) found.insert(line.substr(1, colon - 1));
        }
        for (const auto& feature : in_each) EXPECT_TRUE(found.count(feature)) << p.name << ": " << output;
        found_somewhere.insert(found.begin(), found.end());
    }
    for (const auto& feature : in_some) EXPECT_TRUE(found_somewhere.count(feature)) << feature << " in no program";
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
