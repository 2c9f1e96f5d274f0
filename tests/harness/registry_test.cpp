// The registry as its readers get it: every server declares what it sends
// back and where it is reached, and the list the build writes for the shell
// tools (programs.tsv) holds the registry's lines, field for field.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "net.hpp"
#include "registry.hpp"

namespace {

// The fields of a line cut at `separator`, each without the blanks around it.
std::vector<std::string> fields(const std::string& line, char separator) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, separator);) {
        const auto first = field.find_first_not_of(" \t");
        f.push_back(first == std::string::npos ? "" : field.substr(first, field.find_last_not_of(" \t") - first + 1));
    }
    return f;
}

// The lines of a file that are not comments or blank, cut at `separator`.
std::vector<std::vector<std::string>> rows(const std::string& file, char separator) {
    std::vector<std::vector<std::string>> r;
    for (const std::string& line : suite::lines_of(suite::read_file(file)))
        if (line.find_first_not_of(" \t") != std::string::npos && line[0] != '#') r.push_back(fields(line, separator));
    return r;
}

// The comment line that names the columns: "# name | folder | ...".
std::vector<std::string> columns(const std::string& file, char separator) {
    for (const std::string& line : suite::lines_of(suite::read_file(file)))
        if (line.rfind("# name", 0) == 0 && line.find(separator) != std::string::npos)
            return fields(line.substr(2), separator);
    return {};
}

const std::string registry_file = std::string(SUITE_SOURCE_DIR) + "/programs.registry";

TEST(Registry, EveryServerDeclaresItsWireAndTheAddressesItIsReachedOn) {
    ASSERT_FALSE(suite::registry().empty());
    for (const suite::ProgramEntry& e : suite::registry()) {
        if (!e.serves()) {
            EXPECT_EQ(e.wire, suite::Wire::none) << e.name << " serves no clients but declares a wire";
            EXPECT_TRUE(e.hosts.empty()) << e.name << " serves no clients but declares addresses";
            continue;
        }
        EXPECT_NE(e.wire, suite::Wire::none)
            << e.name << " serves clients: its line in programs.registry says what it sends back (wire)";
        ASSERT_FALSE(e.hosts.empty()) << e.name << " serves clients: its line says where (hosts)";
        for (const std::string& host : e.hosts)
            EXPECT_TRUE(suite::parse_address(host, suite::chat_port).has_value())
                << e.name << ": \"" << host << "\" is not a numeric address";
    }
}

TEST(Registry, TheBuildsListForTheShellToolsHoldsTheRegistrysLinesTabSeparated) {
    const std::vector<std::string> named = columns(registry_file, '|');
    ASSERT_FALSE(named.empty()) << "no \"# name | ...\" line in " << registry_file;
    EXPECT_EQ(columns(PROGRAMS_TSV, '\t'), named) << PROGRAMS_TSV;
    const auto listed = rows(PROGRAMS_TSV, '\t');
    EXPECT_EQ(listed, rows(registry_file, '|')) << PROGRAMS_TSV << " against " << registry_file;

    // The harness reads the same lines, each wire word as what it means.
    const std::map<std::string, suite::Wire> wires = {{"echo-text", suite::Wire::echo_text},
                                                       {"echo-block", suite::Wire::echo_block},
                                                       {"chat-line", suite::Wire::chat_line},
                                                       {"chat-frame", suite::Wire::chat_frame},
                                                       {"-", suite::Wire::none}};
    ASSERT_EQ(listed.size(), suite::registry().size());
    for (size_t i = 0; i < listed.size(); ++i) {
        const suite::ProgramEntry& e = suite::registry()[i];
        ASSERT_EQ(listed[i].size(), named.size()) << e.name;
        const std::map<std::string, std::string> row = [&] {
            std::map<std::string, std::string> r;
            for (size_t c = 0; c < named.size(); ++c) r[named[c]] = listed[i][c];
            return r;
        }();
        EXPECT_EQ(row.at("name"), e.name);
        EXPECT_EQ(row.at("kind"), e.kind) << e.name;
        ASSERT_EQ(wires.count(row.at("wire")), 1u) << e.name << ": wire " << row.at("wire");
        EXPECT_EQ(wires.at(row.at("wire")), e.wire) << e.name;
        std::string hosts;
        for (const std::string& h : e.hosts) hosts += (hosts.empty() ? "" : ",") + h;
        EXPECT_EQ(row.at("hosts"), hosts.empty() ? "-" : hosts) << e.name;
    }
}

}  // namespace
