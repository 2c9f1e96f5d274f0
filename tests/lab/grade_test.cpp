// The lab's grader, tour/run --grade, held to what it promises: the suite's
// own programs hold every behaviour; a copy broken the way each exercise
// warns of fails the rows of that behaviour and holds the rest; graded as an
// exercise, a model answer meets it and a copy that misses its goal does
// not, with the reason on the last line; a file that does not compile gets
// the compiler's first error and 0; a copy that hangs ends on the grader's
// limit and leaves no process behind. The copies are made here from the
// programs' real files, each changed in a few places.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "lab_support.hpp"
#include "process.hpp"

namespace {

using Edit = std::pair<std::string, std::string>;  // this text, replaced by that

struct Copy {
    const char* name;
    const char* program;
    const char* file;         // the program's file, from the tree's top
    std::vector<Edit> edits;  // none: the file as it is
    const char* turns;        // the rows that must turn, as a pattern; "" for none
};

void PrintTo(const Copy& c, std::ostream* os) {
    *os << c.name;
}

// The program's file from the tree's top, with the edits made.
std::string edited(const char* file, const std::vector<Edit>& edits) {
    std::string source = suite::read_file(std::string(SOURCE_DIR) + "/" + file);
    EXPECT_FALSE(source.empty()) << file;
    for (const auto& [from, to] : edits) {
        const size_t at = source.find(from);
        EXPECT_NE(at, std::string::npos) << file << " no longer holds " << from << ": make this copy anew";
        if (at != std::string::npos) source.replace(at, from.size(), to);
    }
    return source;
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
    {"resound_without_sigchld",
     "resound",
     "echo/resound.cpp",
     {{"signal(SIGCHLD, SIG_IGN);", ""}},
     "^(Resound\\.ChildrenAreReaped.*|tour scene: resound)$"},
    {"parley_without_sigpipe",
     "parley",
     "chat/parley.cpp",
     {{"signal(SIGPIPE, SIG_IGN);", ""}},
     "^(.*ClientGoneWhileMessagesGoOut.*|ParleyTest\\.LongTextFollowedByTheEnd.*)$"},
    {"palaver_stalled_by_a_slow_reader",
     "palaver",
     "chat/palaver.cpp",
     {{"MSG_DONTWAIT | MSG_NOSIGNAL", "MSG_NOSIGNAL"}},
     "^PalaverTest\\.ClientThatNeverReads.*$"},
    {"ricochet_logging_the_descriptor",
     "ricochet",
     "echo/ricochet.cpp",
     {{"printf(\"close %d\\n\", errno);", "printf(\"close %d\\n\", fd);"}},
     "^(Ricochet\\.AClientThatClosesIsLogged.*|tour scene: ricochet)$"},
    {"rebound_leaving_its_connections_open",
     "rebound",
     "echo/rebound.cpp",
     {{"    close(fd);\n    puts(\"worker thread end\");", "    puts(\"worker thread end\");"}},
     "^(Servers/LoggingEcho\\.AHalfClosedClient.*/rebound|Rebound\\.EveryConnectionHasAWorker.*|tour scene: "
     "rebound)$"},
    // The model answer to resound's exercise.
    {"resound_reaping_in_a_handler", "resound", "echo/resound.cpp", reaping_resound, ""},
};

// lab/grade PROGRAM FILE against this build. A copy that hangs a test is
// given 12 s for it, not the grader's minute, and the tests' waits are half
// their usual: the suite's own programs pass each of these tests in seconds. Four tests at a time, since the
// copies are graded side by side with the rest of the suite.
lab_test::Run grade(const std::string& program, const std::string& file, int seconds,
                    const std::string& settings = "SUITE_TIMEOUT_SCALE=0.5 SUITE_GRADE_TEST_SECONDS=12") {
    return lab_test::run("SUITE_GRADE_JOBS=4 " + settings +
                             " SUITE_BUILD_DIR=" + lab_test::quoted(BUILD_DIR) + " sh " +
                             lab_test::quoted(std::string(SOURCE_DIR) + "/lab/grade") + " " + program + " " +
                             lab_test::quoted(file),
                         seconds);
}

// The first line a row shows, for rows whose test fails with a long text.
const std::vector<std::pair<std::string, std::regex>> first_lines = {
    {"CanyonTest.SecondClientWaitsUntilTheFirstClosesThenGetsItsEcho",
     std::regex(
         R"(second\.read_until_quiet\(500ms\)\.data: expected "", received "two\\n" \+ 1020 zero bytes)")},
};

// Every row that did not hold shows a few short lines, the last naming the
// file that keeps the whole of what its test printed.
void expect_short_rows(const std::string& output) {
    constexpr size_t most = 8, indent = 20, width = 110;
    const std::vector<std::string> lines = suite::lines_of(output);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("NOT held          ") && !lines[i].starts_with("turned (allowed)  "))
            continue;
        const std::string name = lines[i].substr(18);
        std::vector<std::string> shown;
        while (i + 1 < lines.size() && lines[i + 1].starts_with(std::string(indent, ' ')))
            shown.push_back(lines[++i].substr(indent));
        ASSERT_GE(shown.size(), 2u) << name << "\n" << output;
        EXPECT_LE(shown.size(), most + 1) << name << "\n" << output;
        for (size_t k = 0; k + 1 < shown.size(); ++k)
            EXPECT_LE(shown[k].size(), width + 2) << name << ": " << shown[k];  // "…" takes 3 bytes
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            shown.back(), m,
            std::regex(R"((?:…\((?:\d+ more lines?|the whole of it)|\(the whole log) in (/.*\.log)\))")))
            << name << ": " << shown.back();
        const std::string log = suite::read_file(m[1]);
        const std::string kept = name.starts_with("tour scene: ") ? "" : "[ RUN      ] " + name + "\n";
        EXPECT_FALSE(log.empty()) << name << ": " << m[1];
        EXPECT_NE(log.find(kept), std::string::npos) << name << ": " << m[1] << " holds\n" << log;
        for (const auto& [row, first] : first_lines) {
            if (row != name) continue;
            EXPECT_TRUE(std::regex_match(shown.front(), first)) << name << ": " << shown.front();
        }
    }
}

class Grade : public testing::TestWithParam<Copy> {};

TEST_P(Grade, EveryBehaviourHeldButThoseTheChangeBreaks) {
    const Copy& c = GetParam();
    const std::string source = edited(c.file, c.edits);
    suite::TempDir dir("lab-grade");
    const std::string file = dir.write(std::string(c.program) + ".cpp", source);
    // The suite's own programs are given the tests' whole patience: they
    // must hold every row however loaded the machine, and take no longer.
    const lab_test::Run r = c.edits.empty() ? grade(c.program, file, 900, "SUITE_GRADE_TEST_SECONDS=30")
                                            : grade(c.program, file, 900);

    std::vector<std::string> held, turned;
    std::smatch m;
    int score = -1, of = -1;
    for (const std::string& line : suite::lines_of(r.output)) {
        if (line.starts_with("held              ")) held.push_back(line.substr(18));
        if (line.starts_with("NOT held          ")) turned.push_back(line.substr(18));
        if (std::regex_match(line, m, std::regex(R"(score: (\d+) of (\d+))"))) {
            score = std::stoi(m[1]);
            of = std::stoi(m[2]);
        }
    }
    ASSERT_GT(of, 1) << r.output;
    expect_short_rows(r.output);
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
        EXPECT_TRUE(std::regex_match(row, allowed))
            << "turned, but this copy does not break it: " << row << "\n"
            << r.output;
}

INSTANTIATE_TEST_SUITE_P(Lab, Grade, testing::ValuesIn(copies), [](const testing::TestParamInfo<Copy>& info) {
    return std::string(info.param.name);
});

// Copies graded as an exercise: a model answer meets it; a copy that misses
// its goal, or breaks a row the exercise does not allow to turn, does not,
// and says why on the last line.
struct Attempt {
    const char* name;
    const char* exercise;  // PROGRAM:EXERCISE
    const char* file;
    std::vector<Edit> edits;
    const char* reason;  // "" when the copy meets the exercise; else a pattern of the last line's reason
};

void PrintTo(const Attempt& a, std::ostream* os) {
    *os << a.name;
}

// ricochet waiting in poll over the listener and its clients, `timeout` ms at most.
std::vector<Edit> polling_ricochet(const std::string& timeout) {
    return {
        {"#include <fcntl.h>", "#include <fcntl.h>\n#include <poll.h>"},
        {"int main(",
         "void wait_ready(int listener) {\n    std::array<pollfd, table_size + 1> fds{};\n    nfds_t n = 0;\n"
         "    fds[n++] = {listener, POLLIN, 0};\n    for (int fd = 0; fd < table_size; ++fd)\n"
         "        if (client_table[fd] == connected_entry) fds[n++] = {fd, POLLIN, 0};\n"
         "    poll(fds.data(), n, " +
             timeout + ");\n}\n\nint main("},
        {"    for (;;) {\n        buffer.fill(0);",
         "    for (;;) {\n        wait_ready(listener);\n        buffer.fill(0);"}};
}

// rebound serving from a pool of `size` threads fed through a queue; `closing`
// false leaves each connection open when its client ends.
std::vector<Edit> pooled_rebound(int size, bool closing) {
    std::vector<Edit> edits = {
        {"void start_worker(int fd) {",
         "constexpr int pool_size = " + std::to_string(size) +
             ";\nconstexpr int queue_size = 64;\n"
             "int queue_fds[queue_size];\nint queue_head = 0;\nint queue_count = 0;\n"
             "pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;\npthread_cond_t queue_cond = "
             "PTHREAD_COND_INITIALIZER;\n\n"
             "void* pool_worker(void*) {\n    for (;;) {\n        pthread_mutex_lock(&queue_lock);\n"
             "        while (queue_count == 0) pthread_cond_wait(&queue_cond, &queue_lock);\n"
             "        const int fd = queue_fds[queue_head];\n        queue_head = (queue_head + 1) % "
             "queue_size;\n"
             "        --queue_count;\n        pthread_mutex_unlock(&queue_lock);\n"
             "        thread_func(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));\n    }\n}\n\n"
             "void start_pool() {\n    for (int i = 0; i < pool_size; ++i) {\n        pthread_t thread;\n"
             "        pthread_create(&thread, nullptr, pool_worker, nullptr);\n        "
             "pthread_detach(thread);\n    }\n}\n\n"
             "void start_worker(int fd) {\n    pthread_mutex_lock(&queue_lock);\n    if (queue_count == "
             "queue_size) {\n"
             "        pthread_mutex_unlock(&queue_lock);\n        close(fd);\n        return;\n    }\n"
             "    queue_fds[(queue_head + queue_count) % queue_size] = fd;\n    ++queue_count;\n"
             "    pthread_cond_signal(&queue_cond);\n    pthread_mutex_unlock(&queue_lock);\n}\n\n"
             "[[maybe_unused]] void start_thread(int fd) {"},
        {"    if (listener < 0) return 1;\n", "    if (listener < 0) return 1;\n    start_pool();\n"},
    };
    if (!closing)
        edits.push_back(
            {"    close(fd);\n    puts(\"worker thread end\");", "    puts(\"worker thread end\");"});
    return edits;
}

// palaver keeping, per client, up to 64 frames its socket could not take
// yet, sent when epoll says the socket has room again.
const std::vector<Edit> queueing_palaver = {
    {"    std::array<char, name_size> name;  // \"user(FD)\"\n",
     "    std::array<char, name_size> name;  // \"user(FD)\"\n"
     "    std::array<std::array<char, frame_size>, 64> queue;\n    int head;\n    int count;\n    size_t "
     "offset;\n"},
    {"    user->fd = fd;\n",
     "    user->fd = fd;\n    user->head = 0;\n    user->count = 0;\n    user->offset = 0;\n"},
    {"void send_msg(epoll_event event, const char* text) {",
     "void watch_out(chat_user* user, bool out) {\n    epoll_event event{};\n"
     "    event.events = out ? EPOLLIN | EPOLLOUT : EPOLLIN;\n    event.data.ptr = user;\n"
     "    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, user->fd, &event);\n}\n\n"
     "// Sends what waits; false when the client was dropped.\n"
     "bool flush(chat_user* user) {\n    while (user->count > 0) {\n"
     "        const auto& frame = user->queue[user->head];\n"
     "        ssize_t sent = send(user->fd, frame.data() + user->offset, frame_size - user->offset, "
     "MSG_DONTWAIT | MSG_NOSIGNAL);\n"
     "        if (sent < 0 && errno == EAGAIN) return true;\n"
     "        if (sent <= 0) {\n            drop_client(user);\n            return false;\n        }\n"
     "        user->offset += static_cast<size_t>(sent);\n"
     "        if (user->offset == frame_size) {\n            user->offset = 0;\n"
     "            user->head = (user->head + 1) % 64;\n            --user->count;\n        }\n    }\n"
     "    watch_out(user, false);\n    return true;\n}\n\n"
     "void send_msg(epoll_event event, const char* text) {"},
    {"        ssize_t sent = send(i, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);\n"
     "        if (sent != frame_size) drop_client(chat_users[i]);\n",
     "        chat_user* user = chat_users[i];\n"
     "        if (user->count == 64) {\n            drop_client(user);\n            continue;\n        }\n"
     "        user->queue[(user->head + user->count) % 64] = frame;\n        ++user->count;\n"
     "        if (user->count == 1) {\n            if (flush(user) && user->count > 0) watch_out(user, "
     "true);\n        }\n"},
    {"            } else if (event.data.ptr != nullptr) {\n                serve_client(event);\n",
     "            } else if (event.data.ptr != nullptr) {\n"
     "                auto* user = static_cast<chat_user*>(event.data.ptr);\n"
     "                if ((event.events & EPOLLOUT) != 0 && !flush(user)) continue;\n"
     "                if ((event.events & ~static_cast<std::uint32_t>(EPOLLOUT)) != 0) "
     "serve_client(event);\n"},
};

// canyon serving each connection in a child of its own, the children
// reaped by the kernel, as resound's are.
const std::vector<Edit> forking_canyon = {
    {"        echo_frames(client);\n        close(client);",
     "        if (fork() == 0) {\n            close(listener);\n            echo_frames(client);\n"
     "            _exit(0);\n        }\n        close(client);"},
    {"    std::signal(SIGPIPE, SIG_IGN);",
     "    std::signal(SIGPIPE, SIG_IGN);\n    std::signal(SIGCHLD, SIG_IGN);"},
};

const Edit freewheel_step = {
    "        std::printf(\"%lu %d\\n\", self, counter->load(std::memory_order_relaxed));\n"
    "        // A fresh load, then a store: the other worker's store may land\n"
    "        // between them (or between the line and this load), and then one\n"
    "        // of the two increments is gone.\n"
    "        const int next = next_value(counter->load(std::memory_order_relaxed));\n"
    "        counter->store(next, std::memory_order_relaxed);\n",
    "STEP"};

Edit freewheel_stepping(const std::string& step) {
    return {freewheel_step.first, step};
}

const Attempt attempts[] = {
    {"ricochet_sleeping_in_poll", "ricochet:poll", "echo/ricochet.cpp", polling_ricochet("-1"), ""},
    {"ricochet_polling_without_waiting", "ricochet:poll", "echo/ricochet.cpp", polling_ricochet("0"),
     "ricochet used [0-9.]+ s of processor time in [0-9.]+ s with two idle clients connected: it spins"},
    {"rebound_with_a_pool_of_8", "rebound:pool", "echo/rebound.cpp", pooled_rebound(8, true), ""},
    {"rebound_with_a_pool_of_1", "rebound:pool", "echo/rebound.cpp", pooled_rebound(1, true),
     "rebound ran 2 threads before, 2 while 40 clients were connected and 2 after they left, but client 2 "
     "got no "
     "echo within \\d+ s while client 1 stayed connected: the pool serves one client at a time.*"},
    {"rebound_pool_that_never_closes", "rebound:pool", "echo/rebound.cpp", pooled_rebound(8, false),
     "Servers/LoggingEcho\\.AHalfClosedClientGetsItsEchoAndThenTheEnd/rebound did not hold.*"},
    {"rebound_a_thread_each",
     "rebound:pool",
     "echo/rebound.cpp",
     {},
     "rebound ran 1 thread before, \\d+ while 40 clients were connected and \\d+ after they left: not a "
     "fixed pool.*"},
    {"resound_reaping_in_a_handler", "resound:waitpid", "echo/resound.cpp", reaping_resound, ""},
    {"resound_without_its_sigchld_line",
     "resound:waitpid",
     "echo/resound.cpp",
     {{"signal(SIGCHLD, SIG_IGN);", ""}},
     ".*resound neither catches nor ignores SIGCHLD.*"},
    {"palaver_queueing_for_the_slow_reader", "palaver:slow-reader", "chat/palaver.cpp", queueing_palaver, ""},
    {"palaver_dropping_the_slow_reader",
     "palaver:slow-reader",
     "chat/palaver.cpp",
     {},
     "a client that did not read while \\d+ frames went out.* got \\d+ of them once it read, then its "
     "connection "
     "ended: palaver dropped it"},
    {"parley_guarded_by_sigaction",
     "parley:sigpipe",
     "chat/parley.cpp",
     {{"signal(SIGPIPE, SIG_IGN);",
       "struct sigaction ignore{};\n    ignore.sa_handler = SIG_IGN;\n    sigaction(SIGPIPE, &ignore, "
       "nullptr);"}},
     ""},
    {"parley_without_its_guard",
     "parley:sigpipe",
     "chat/parley.cpp",
     {{"signal(SIGPIPE, SIG_IGN);", ""}},
     "parley killed by signal 13 \\(Broken pipe\\) when messages went out to a client that had reset its "
     "connection \\(and \\d+ more\\)"},
    {"canyon_forking_a_child_for_each_client", "canyon:fork", "inet6/canyon.cpp", forking_canyon, ""},
    {"canyon_one_client_at_a_time",
     "canyon:fork",
     "inet6/canyon.cpp",
     {},
     "B got no frame within 3 s while A stayed connected: canyon serves one client at a time.*"},
    {"freewheel_stepping_with_fetch_add",
     "freewheel:atomic",
     "concurrency/freewheel.cpp",
     {freewheel_stepping(
          "        std::printf(\"%lu %d\\n\", self, counter->fetch_add(1, std::memory_order_relaxed));\n"),
      {"int next_value(int value) {", "[[maybe_unused]] int next_value(int value) {"}},
     ""},
    {"freewheel_stepping_under_a_lock",
     "freewheel:atomic",
     "concurrency/freewheel.cpp",
     {freewheel_stepping(
          "        {\n            static std::mutex step_lock;\n"
          "            std::lock_guard<std::mutex> hold(step_lock);\n"
          "            std::printf(\"%lu %d\\n\", self, counter->load(std::memory_order_relaxed));\n"
          "            counter->store(next_value(counter->load(std::memory_order_relaxed)), "
          "std::memory_order_relaxed);\n        }\n"),
      {"#include <atomic>", "#include <atomic>\n#include <mutex>"}},
     "freewheel calls pthread_mutex_lock: its step takes a lock"},
};

class Exercise : public testing::TestWithParam<Attempt> {};

TEST_P(Exercise, MetOrNotWithTheReasonOnTheLastLine) {
    const Attempt& a = GetParam();
    const std::string program = std::string(a.exercise).substr(0, std::string(a.exercise).find(':'));
    suite::TempDir dir("lab-grade");
    const std::string file = dir.write(program + ".cpp", edited(a.file, a.edits));
    const lab_test::Run r = grade(a.exercise, file, 300);
    const std::vector<std::string> lines = suite::lines_of(r.output);
    ASSERT_FALSE(lines.empty()) << r.output;
    std::smatch m;
    int held = 0, turned = 0, failed = 0;
    for (const std::string& line : lines) {
        held += line.starts_with("held              ") ? 1 : 0;
        turned += line.starts_with("turned (allowed)  ") ? 1 : 0;
        failed += line.starts_with("NOT held          ") ? 1 : 0;
        if (std::regex_match(
                line, m,
                std::regex(
                    R"(score: (\d+) of (\d+), (\d+) turned \(allowed\), (\d+) NOT held; goal: (\d+) of (\d+) met)"))) {
            EXPECT_EQ(std::stoi(m[1]), held) << r.output;
            EXPECT_EQ(std::stoi(m[2]), held + turned + failed) << r.output;
            EXPECT_EQ(std::stoi(m[3]), turned) << r.output;
            EXPECT_EQ(std::stoi(m[4]), failed) << r.output;
            EXPECT_GE(std::stoi(m[6]), 1) << r.output;
        }
        // A share of processor time is said with the two figures it is made
        // of: at least the second slept, and the verdict what they give.
        if (std::regex_match(
                line, m,
                std::regex(R"(goal (met|NOT met) +\w+ used ([0-9.]+) s of processor time in ([0-9.]+) s )"
                           R"(.*: it (sleeps|spins))"))) {
            const double used = std::stod(m[2]), wall = std::stod(m[3]);
            EXPECT_GE(wall, 1.0) << line;
            EXPECT_EQ(m[1] == "met", m[4] == "sleeps") << line;
            EXPECT_EQ(used < 0.05 * wall, m[4] == "sleeps") << line;
        }
    }
    EXPECT_GT(held, 1) << r.output;
    expect_short_rows(r.output);
    // No framework's words reach the student.
    EXPECT_EQ(r.output.find("Value of:"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Which is: 18446744073709551615"), std::string::npos) << r.output;
    if (std::string(a.reason).empty()) {
        EXPECT_EQ(lines.back(), "exercise met") << r.output;
        EXPECT_EQ(failed, 0) << r.output;
        EXPECT_EQ(r.status, 0) << r.output;
    } else {
        ASSERT_TRUE(lines.back().starts_with("exercise not met: ")) << r.output;
        EXPECT_TRUE(std::regex_match(lines.back().substr(18), std::regex(a.reason))) << r.output;
        EXPECT_EQ(r.status, 1) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Lab, Exercise, testing::ValuesIn(attempts),
                         [](const testing::TestParamInfo<Attempt>& info) {
                             return std::string(info.param.name);
                         });

// A grade leaves the build it grades from as it was: with the build
// mounted read-only (in a mount namespace of the test's own), the suite's
// own program is graded whole.
TEST(Grade, TheBuildItGradesFromIsLeftAsItIs) {
    suite::TempDir dir("lab-grade");
    const std::string file = dir.write("ricochet.cpp", edited("echo/ricochet.cpp", {}));
    const std::string build = lab_test::quoted(BUILD_DIR);
    const std::string namespaces =
        geteuid() == 0 ? "unshare --mount" : "unshare --user --map-root-user --mount";
    const lab_test::Run r = lab_test::run(
        namespaces + " sh -c " +
            lab_test::quoted("mount --bind " + build + " " + build + " && mount -o remount,bind,ro " + build +
                             " && SUITE_GRADE_JOBS=4 SUITE_GRADE_TEST_SECONDS=30 SUITE_BUILD_DIR=" + build +
                             " sh " + lab_test::quoted(std::string(SOURCE_DIR) + "/lab/grade") +
                             " ricochet " + lab_test::quoted(file)),
        300);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex("\nscore: (\\d+) of \\1\n"))) << r.output;
}

// The processes of a program that the grader built under `dir`: it keeps
// its copies of the programs in a folder of its own there, and they run by
// that path.
std::vector<std::string> processes_under(const std::string& dir) {
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string line = suite::read_file(std::string("/proc/") + e->d_name + "/cmdline");
        const std::string program = line.substr(0, line.find('\0'));
        for (char& c : line)
            if (c == '\0') c = ' ';
        if (program.starts_with(dir + "/grade.") && program.find("/bin/") != std::string::npos)
            found.push_back(std::string(e->d_name) + ": " + line);
    }
    closedir(proc);
    return found;
}

// A copy that never listens, ignores the signals that end a program
// politely, and leaves a child of its own in a session of its own.
const std::vector<Edit> hanging_rebound = {
    {"int main() {",
     "int main() {\n    signal(SIGTERM, SIG_IGN);\n    signal(SIGINT, SIG_IGN);\n"
     "    if (fork() == 0) {\n        setsid();\n        for (;;) pause();\n    }\n"
     "    for (;;) pause();\n"}};

// Every test of the hanging copy runs into the grader's limit, and when the
// grade is over nothing of it runs on.
TEST(Grade, ACopyThatHangsEndsOnTheLimitAndLeavesNoProcess) {
    suite::TempDir dir("lab-grade");
    const std::string file = dir.write("rebound.cpp", edited("echo/rebound.cpp", hanging_rebound));
    const lab_test::Run r =
        grade("rebound", file, 120,
              "TMPDIR=" + lab_test::quoted(dir.path()) +
                  " SUITE_GRADE_JOBS=12 SUITE_TIMEOUT_SCALE=0.5 SUITE_GRADE_TEST_SECONDS=5");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("did not end within 5 s"), std::string::npos) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex("score: 0 of \\d+"))) << r.output;
    const std::vector<std::string> left = processes_under(dir.path());
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << (left.empty() ? "" : left.front());
}

TEST(Grade, AFileThatDoesNotCompileGetsTheCompilersFirstErrorAndZero) {
    suite::TempDir dir("lab-grade");
    const std::string file =
        dir.write("resound.cpp", "int main() {\n    return 0\n}\nint also broken here;\n");
    const lab_test::Run r = grade("resound", file, 300);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex("does not compile: .*resound\\.cpp:2:.*error: .*\n")))
        << r.output;
    EXPECT_TRUE(std::regex_match(suite::lines_of(r.output).back(), std::regex("score: 0 of \\d+")))
        << r.output;
    EXPECT_EQ(r.output.find("held"), std::string::npos) << r.output;
}

// A grade ended by ^C, part way, leaves nothing of the copy running either.
TEST(Grade, AGradeEndedByATerminalInterruptLeavesNoProcess) {
    using namespace std::chrono_literals;
    suite::TempDir dir("lab-grade");
    const std::string file = dir.write("rebound.cpp", edited("echo/rebound.cpp", hanging_rebound));
    suite::Options options = suite::arguments({std::string(SOURCE_DIR) + "/lab/grade", "rebound", file});
    options.environment = {"TMPDIR=" + dir.path(), std::string("SUITE_BUILD_DIR=") + BUILD_DIR,
                           "SUITE_GRADE_JOBS=4"};
    suite::Process grader = suite::Process::start_path("/bin/sh", options);
    ASSERT_TRUE(suite::eventually([&] { return processes_under(dir.path()).size() >= 2; }, 60s))
        << grader.output();
    grader.terminal_interrupt();
    const auto end = grader.wait_exit(30s);
    ASSERT_TRUE(end.has_value()) << grader.output();
    EXPECT_NE(*end, suite::exited(0)) << grader.output();
    std::vector<std::string> left;
    suite::eventually([&] { return (left = processes_under(dir.path())).empty(); }, 5s);
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << (left.empty() ? "" : left.front());
}

}  // namespace
