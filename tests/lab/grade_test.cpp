// The lab's grader, tour/run --grade, held to what it promises: the suite's
// own programs hold every behaviour; a copy broken the way each exercise
// warns of fails the rows of that behaviour and holds the rest; a model
// answer to an exercise holds everything; a file that does not compile gets
// the compiler's first error and 0. The copies are made here from the
// programs' real files, each changed in one place.
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "lab_support.hpp"

namespace {

using Edit = std::pair<std::string, std::string>;  // this text, replaced by that

struct Copy {
    const char* name;
    const char* program;
    const char* file;             // the program's file, from the tree's top
    std::vector<Edit> edits;      // none: the file as it is
    const char* turns;            // the rows that must turn, as a pattern; "" for none
};

void PrintTo(const Copy& c, std::ostream* os) {
    *os << c.name;
}

// resound reaping its own children, as exercise C of the echo sheet asks.
const std::vector<Edit> reaping_resound = {
    {"#include <sys/socket.h>", "#include <sys/socket.h>\n#include <sys/wait.h>\n#include <cerrno>"},
    {"int main(",
     "void reap_children(int) {\n    const int saved = errno;\n"
     "    while (waitpid(-1, nullptr, WNOHANG) > 0) {\n    }\n    errno = saved;\n}\n\nint main("},
    {"signal(SIGCHLD, SIG_IGN);",
     "struct sigaction reap{};\n    reap.sa_handler = reap_children;\n    sigemptyset(&reap.sa_mask);\n"
     "    reap.sa_flags = SA_RESTART;\n    sigaction(SIGCHLD, &reap, nullptr);"},
};

const Copy copies[] = {
    // The suite's own programs, each graded as a student's file would be.
    {"parley", "parley", "chat/parley.cpp", {}, ""},
    {"palaver", "palaver", "chat/palaver.cpp", {}, ""},
    {"ricochet", "ricochet", "echo/ricochet.cpp", {}, ""},
    {"rebound", "rebound", "echo/rebound.cpp", {}, ""},
    {"resound", "resound", "echo/resound.cpp", {}, ""},
    // One broken copy per exercise.
    {"resound_without_sigchld", "resound", "echo/resound.cpp", {{"signal(SIGCHLD, SIG_IGN);", ""}},
     "^(Resound\\.ChildrenAreReaped.*|tour scene: resound)$"},
    {"parley_without_sigpipe", "parley", "chat/parley.cpp", {{"signal(SIGPIPE, SIG_IGN);", ""}},
     "^(.*ClientGoneWhileMessagesGoOut.*|ParleyTest\\.LongTextFollowedByTheEnd.*)$"},
    {"palaver_stalled_by_a_slow_reader", "palaver", "chat/palaver.cpp",
     {{"MSG_DONTWAIT | MSG_NOSIGNAL", "MSG_NOSIGNAL"}}, "^PalaverTest\\.ClientThatNeverReads.*$"},
    {"ricochet_logging_the_descriptor", "ricochet", "echo/ricochet.cpp",
     {{"printf(\"close %d\\n\", errno);", "printf(\"close %d\\n\", fd);"}},
     "^(Ricochet\\.AClientThatClosesIsLogged.*|tour scene: ricochet)$"},
    {"rebound_leaving_its_connections_open", "rebound", "echo/rebound.cpp",
     {{"    close(fd);\n    puts(\"worker thread end\");", "    puts(\"worker thread end\");"}},
     "^(Servers/LoggingEcho\\.AHalfClosedClient.*/rebound|Rebound\\.EveryConnectionHasAWorker.*|tour scene: rebound)$"},
    // The model answer to resound's exercise.
    {"resound_reaping_in_a_handler", "resound", "echo/resound.cpp", reaping_resound, ""},
};

// lab/grade PROGRAM FILE against this build. A copy that hangs a test is
// given a minute for it, not the grader's two: the suite's own programs pass
// each of these tests in seconds. Four tests at a time, since the copies
// are graded side by side with the rest of the suite.
lab_test::Run grade(const std::string& program, const std::string& file, int seconds) {
    return lab_test::run("SUITE_GRADE_JOBS=4 SUITE_GRADE_TEST_SECONDS=60 SUITE_BUILD_DIR=" + lab_test::quoted(BUILD_DIR) + " sh " +
                             lab_test::quoted(std::string(SOURCE_DIR) + "/lab/grade") + " " + program + " " +
                             lab_test::quoted(file),
                         seconds);
}

class Grade : public testing::TestWithParam<Copy> {};

TEST_P(Grade, EveryBehaviourHeldButThoseTheChangeBreaks) {
    const Copy& c = GetParam();
    std::string source = suite::read_file(std::string(SOURCE_DIR) + "/" + c.file);
    ASSERT_FALSE(source.empty()) << c.file;
    for (const auto& [from, to] : c.edits) {
        const size_t at = source.find(from);
        ASSERT_NE(at, std::string::npos) << c.file << " no longer holds " << from << ": make this copy anew";
        source.replace(at, from.size(), to);
    }
    suite::TempDir dir("lab-grade");
    const std::string file = dir.write(std::string(c.program) + ".cpp", source);
    const lab_test::Run r = grade(c.program, file, 900);

    std::vector<std::string> held, turned;
    std::smatch m;
    int score = -1, of = -1;
    for (const std::string& line : suite::lines_of(r.output)) {
        if (line.starts_with("held     ")) held.push_back(line.substr(9));
        if (line.starts_with("NOT held ")) turned.push_back(line.substr(9));
        if (std::regex_match(line, m, std::regex(R"(score: (\d+) of (\d+))"))) {
            score = std::stoi(m[1]);
            of = std::stoi(m[2]);
        }
    }
    ASSERT_GT(of, 1) << r.output;
    EXPECT_EQ(score, static_cast<int>(held.size())) << r.output;
    EXPECT_EQ(of, static_cast<int>(held.size() + turned.size())) << r.output;
    if (std::string(c.turns).empty()) {
        EXPECT_TRUE(turned.empty()) << r.output;
        EXPECT_EQ(r.status, 0) << r.output;
        return;
    }
    EXPECT_FALSE(turned.empty()) << "the grader missed what this copy breaks:\n" << r.output;
    EXPECT_FALSE(held.empty()) << r.output;
    EXPECT_EQ(r.status, 1) << r.output;
    const std::regex allowed(c.turns);
    for (const std::string& row : turned)
        EXPECT_TRUE(std::regex_match(row, allowed)) << "turned, but this copy does not break it: " << row << "\n"
                                                     << r.output;
}

INSTANTIATE_TEST_SUITE_P(Lab, Grade, testing::ValuesIn(copies),
                         [](const testing::TestParamInfo<Copy>& info) { return std::string(info.param.name); });

TEST(Grade, AFileThatDoesNotCompileGetsTheCompilersFirstErrorAndZero) {
    suite::TempDir dir("lab-grade");
    const std::string file = dir.write("resound.cpp", "int main() {\n    return 0\n}\nint also broken here;\n");
    const lab_test::Run r = grade("resound", file, 300);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex("does not compile: .*resound\\.cpp:2:.*error: .*\n")))
        << r.output;
    EXPECT_TRUE(std::regex_match(suite::lines_of(r.output).back(), std::regex("score: 0 of \\d+")))
        << r.output;
    EXPECT_EQ(r.output.find("held"), std::string::npos) << r.output;
}

}  // namespace
