// The soak: every server against about forty hostile clients at once, with
// checked clients among them, for a few seconds (SUITE_SOAK_SECONDS for
// longer, SUITE_SOAK_SEED to run a failure again). Afterwards the server must
// be alive, back to the descriptors, threads and children it had, within its
// memory bound, serve one more client exactly, and have written nothing on
// standard error that its messages do not allow, no sanitizer report above all.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "chaos.hpp"
#include "faults_support.hpp"
#include "files.hpp"
#include "net.hpp"
#include "proc.hpp"
#include "process.hpp"
#include "registry.hpp"
#include "xinetd.hpp"

namespace {

using namespace std::chrono_literals;
using suite::Options;
using suite::Process;
namespace chaos = suite::chaos;

constexpr int port = suite::chat_port;  // free in the test's own network namespace
constexpr int porter_port = 7007;       // a super-server's service, as the shipped xinetd entry has it
constexpr rlim_t table = 1024;          // the servers' client tables cover descriptors 0 to 1023
constexpr int quarantine_mib = 16;      // AddressSanitizer's quarantine of freed memory in the servers

// A server under the soak: how to start it, what it sends back and what
// it may say, from its registry line and its own files beside its tests
// (what it prints, <name>.prints; its fault table, <name>.faults).
struct Server {
    std::string name;
    chaos::Wire wire = chaos::Wire::echo_text;
    std::vector<std::string> hosts;
    int port = suite::chat_port;
    bool port_argument = false;  // it takes the port as its argument
    bool under_xinetd = false;   // a super-server's service
    // The burst opens the server's descriptor limit and this many more; when
    // negative, minus this many in all (a process per connection holds them).
    int burst = 16;
    bool one_at_a_time = false;
    // Whether the seed may lower the descriptor limit so that accept fails with EMFILE.
    bool lowered_limit = true;
    long memory_growth_kib = 32 << 10;             // the bound on its growth over the run
    std::vector<std::string> allowed_errors = {};  // beginnings of the lines allowed on standard error
    std::vector<std::string> allowed_output = {};  // beginnings of the lines allowed on standard output
    bool logs_output = false;                      // its standard output logs every read: not kept
    std::string unavailable;  // the start of the one line it ends with where the system lacks what it needs
};

// Every program of the registry that serves clients, with what it prints.
std::vector<Server> registry_servers() {
    std::vector<Server> found;
    for (const suite::ProgramEntry& e : suite::registry()) {
        if (!e.serves()) continue;
        Server s;
        s.name = e.name;
        s.wire = e.wire;
        s.hosts = e.hosts;
        s.port_argument = e.start == "port-arg";
        s.under_xinetd = e.start == "super-server";
        // A pool serves as many at once as it has workers, the others wait in
        // the listener's queue: hostile clients that hold it long would starve the checked ones.
        s.one_at_a_time = e.clients == "one" || e.clients == "pool";
        const faults::Prints prints = faults::program_prints(e.name);
        s.allowed_errors = prints.errors;
        s.allowed_output = prints.output;
        s.logs_output = prints.logs_output;
        s.unavailable = prints.unavailable;
        // What it says while a lasting failure holds, as its own fault table
        // gives it: the hostile clients run it out of descriptors too.
        for (const faults::FaultCase& c : faults::program_fault_cases())
            if (c.program == e.name && c.then == faults::Then::waits && c.stream == suite::Stream::errors &&
                !c.says.empty())
                s.allowed_errors.push_back(c.says);
        if (s.under_xinetd) s.port = porter_port;
        if (e.kind == "process-per-connection") s.burst = -300;
        if (s.one_at_a_time) s.burst = -64;
        found.push_back(s);
    }
    return found;
}

// The server's descriptor limit for this run: past the table, so that
// descriptors beyond 1023 come, or lowered, so that accept runs out; the seed chooses.
rlim_t descriptor_limit(const Server& s, std::uint64_t seed) {
    return seed % 2 == 0 || !s.lowered_limit ? table + 64 : 256;
}

void PrintTo(const Server& s, std::ostream* os) {
    *os << s.name;
}

// The bound on the server's growth in memory over the run. A sanitizer keeps
// memory of its own for every thread it has seen (AddressSanitizer the shadow
// of its stack, about 100 KiB, ThreadSanitizer about 200 KiB), whether or not
// the thread is still there: that much is allowed for each thread the server
// had at its peak.
long memory_bound(const Server& s, int peak_threads) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr long per_thread_kib = 128;
#elif defined(__SANITIZE_THREAD__)
    constexpr long per_thread_kib = 256;
#else
    constexpr long per_thread_kib = 0;
#endif
    return s.memory_growth_kib + per_thread_kib * std::max(0, peak_threads - 1);
}

// Options for the program `name`, with its standard output thrown away when
// it logs every read: a long run would fill the test's memory with it.
Process start_program(const Server& s, rlim_t limit) {
    Options options;
    options.limits = {{RLIMIT_NOFILE, limit}};
    // AddressSanitizer keeps freed memory out of use for a while, 256 MiB of
    // it by default: a smaller quarantine, so that its memory is the program's.
    suite::add_asan_option(options, "quarantine_size_mb=" + std::to_string(quarantine_mib));
    std::vector<std::string> args;
    if (s.port_argument) args = {std::to_string(port)};
    if (!s.logs_output) {
        options.args = args;
        return Process(s.name, options);
    }
    options.args = {"-c", "exec \"$0\" \"$@\" >/dev/null", suite::program_path(s.name)};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return Process::start_path("/bin/sh", options);
}

// xinetd with the shipped entry of the service `s`, in the foreground,
// logging each start and end of it; a sanitizer report of the service goes
// to a file in `dir` instead of to its client.
Process start_xinetd(const Server& s, const suite::TempDir& dir, rlim_t limit) {
    const std::string xinetd = suite::find_tool("xinetd");
    if (xinetd.empty()) throw std::runtime_error("xinetd is not installed: apt-get install xinetd");
    std::string env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* inherited = std::getenv(name);
        env += std::string(env.empty() ? "" : " ") + name + "=" +
               (inherited ? std::string(inherited) + ":" : "") + "log_path=" + dir.path() +
               "/" + s.name + "-sanitizer";
    }
    suite::XinetdConfig config;
    config.log = dir.path() + "/xinetd.log";
    config.settings = {{"server", suite::program_path(s.name)},
                       {"user", suite::xinetd_user()},
                       {"port", std::to_string(porter_port)},
                       // xinetd's default of 50 connections a second would
                       // shut the service for ten seconds at the first burst.
                       {"cps", "100000 1"},
                       {"log_on_success", "PID EXIT"},
                       {"log_on_failure", "HOST"},
                       {"env", env}};
    const std::string file = dir.write("xinetd.conf", suite::xinetd_config(config));
    Options options;
    options.limits = {{RLIMIT_NOFILE, limit}};
    options.args = {"-dontfork", "-stayalive", "-f", file, "-pidfile", dir.path() + "/xinetd.pid"};
    return Process::start_path(xinetd, suite::xinetd_options(options));
}

// The soak of the started server `server`.
void soak(const Server& s, Process& server, const suite::TempDir& dir, rlim_t limit,
          const chaos::Settings& settings) {
    const std::string replay = chaos::replay(settings);
    if (!s.unavailable.empty() && !suite::wait_listening(s.port) &&
        server.wait_exit() == suite::exited(1) && server.errors().rfind(s.unavailable, 0) == 0)
        GTEST_SKIP() << server.errors();
    ASSERT_TRUE(suite::wait_listening(s.port))
        << server.errors() << suite::read_file(dir.path() + "/xinetd.log");

    chaos::Target target;
    target.server = s.name;
    target.port = s.port;
    target.hosts = s.hosts;
    target.wire = s.wire;
    target.burst = s.burst >= 0 ? static_cast<int>(limit) + s.burst : -s.burst;
    target.one_at_a_time = s.one_at_a_time;
    target.pid = server.pid();

    // Once served, the server's own start-up allocations are behind it.
    const chaos::Footprint started = chaos::footprint(server.pid());
    ASSERT_EQ(chaos::serve_one(target), "");
    ASSERT_EQ(chaos::settle(server.pid(), started, 1 << 20), "");
    const chaos::Footprint before = chaos::footprint(server.pid());

    chaos::Outcome outcome = chaos::run(target, settings);
    std::printf("soak of %s: %s\n", s.name.c_str(), outcome.figures.describe().c_str());
    std::fflush(stdout);
    for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;

    ASSERT_TRUE(server.running()) << s.name << " ended during the soak, " << replay << ": "
                                  << server.wait_exit()->describe() << "\n"
                                  << server.errors();
    EXPECT_EQ(chaos::settle(server.pid(), before, memory_bound(s, outcome.figures.peak_threads)), "")
        << replay;
    const chaos::Footprint after = chaos::footprint(server.pid());
    std::printf("soak of %s: before %s; after %s\n", s.name.c_str(), before.describe().c_str(),
                after.describe().c_str());
    EXPECT_EQ(chaos::serve_one(target), "") << "after the soak, " << replay;

    EXPECT_EQ(chaos::unexpected_lines(server.errors(), s.allowed_errors), std::vector<std::string>{})
        << replay << "\n"
        << suite::escape(server.errors().substr(0, 2000));
    if (s.under_xinetd) {
        // Every service process ended with its own status 1, none by a signal.
        const std::string log = suite::read_file(dir.path() + "/xinetd.log");
        std::vector<std::string> exits;
        std::istringstream lines(log);
        long ends = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("EXIT: " + s.name) == std::string::npos) continue;
            ++ends;
            if (line.find("status=1") == std::string::npos) exits.push_back(line);
        }
        EXPECT_EQ(exits, std::vector<std::string>{}) << replay;
        std::printf("soak of %s: %ld %s processes ended\n", s.name.c_str(), ends, s.name.c_str());
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().rfind(s.name + "-sanitizer", 0) == 0)
                ADD_FAILURE() << "sanitizer report of " << s.name << ", " << replay << ":\n"
                              << suite::read_file(entry.path());
    } else if (!s.logs_output) {
        // What it prints on standard output as it serves (canyon a line for
        // each connection it takes, IPv4-mapped ones too), or nothing.
        EXPECT_EQ(chaos::unexpected_lines(server.output(), s.allowed_output), std::vector<std::string>{})
            << replay;
        if (s.allowed_output.empty()) {
            EXPECT_EQ(server.output(), "") << replay;
        }
    }
    std::fflush(stdout);
}

class Soak : public testing::TestWithParam<Server> {};

TEST_P(Soak, HostileClientsLeaveItServingAsBefore) {
    const Server& s = GetParam();
    // A program whose library the machine lacks is not built.
    if (access(suite::program_path(s.name).c_str(), X_OK) != 0) GTEST_SKIP() << s.name << " is not built";
    const chaos::Settings settings = chaos::settings_from_environment(4s);
    const rlim_t limit = descriptor_limit(s, settings.seed);
    std::printf("soak of %s: seed %lu, %.1f s, descriptor limit %lu\n", s.name.c_str(),
                static_cast<unsigned long>(settings.seed),
                static_cast<double>(settings.duration.count()) / 1000.0, static_cast<unsigned long>(limit));
    std::fflush(stdout);
    suite::allow_descriptors(4 * table + 4096);
    ASSERT_TRUE(chaos::without_syn_cookies())
        << "cannot turn SYN cookies off in the test's network namespace";
    suite::TempDir dir("soak");
    if (s.under_xinetd) {
        Process server = start_xinetd(s, dir, limit);
        soak(s, server, dir, limit, settings);
    } else {
        Process server = start_program(s, limit);
        soak(s, server, dir, limit, settings);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Soak, testing::ValuesIn(registry_servers()),
                         [](const testing::TestParamInfo<Server>& info) { return info.param.name; });

// What each server prints is its own file's, and every such file reads.
TEST(SoakPrints, EveryProgramsOwnFileReads) {
    EXPECT_EQ(faults::program_prints_problems(), std::vector<std::string>{});
}

}  // namespace
