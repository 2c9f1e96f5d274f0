// The fault sweep: every call of each program's model made to fail, one
// site and one error at a time, by strace's injection from outside the
// program (`-e inject=CALL:error=E:when=N`), or for an allocation by the
// suite's preload library, and what the program does then held to its
// page. One table of cases; each case is its own test.
//
// The call that fails is found in a first run of the same binary under
// strace without injection, driven the same way, one run for each site
// (program and call) that all its cases share: the first call of its kind
// after the program's own start (after `listen` for a server), on the
// victim client's bytes where it carries them; N is its number in its
// thread, as strace counts (each thread and process from its own start),
// above the count any other thread reaches, so that no other call is hit.
// A resource error also gets a lasting case (`when=N+`): one failure alone
// cannot show a spin.
//
// In every case: no hang (each step has a deadline), no spin (the
// program's processor time while it waits; ricochet polls by design and is
// left out), no descriptor left behind (/proc before and after), and no byte
// lost of a client that the fault did not hit.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "calls.hpp"
#include "chaos.hpp"
#include "faults_support.hpp"
#include "faults.hpp"
#include "files.hpp"
#include "net.hpp"
#include "proc.hpp"
#include "process.hpp"
#include "registry.hpp"
#include "sweep_cases.hpp"
#include "trace/strace.hpp"

// A case, as GoogleTest names it in its messages.
namespace faults {
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << sweep::name_of(c);
}
}  // namespace faults

namespace {

using namespace std::chrono_literals;
using suite::Connection;
using suite::Options;
using suite::Process;

using sweep::Case;
using sweep::name_of;
using sweep::Then;
using suite::Stream;
const std::vector<Case>& cases = sweep::cases();


// What a run saw.
struct Outcome {
    bool started = false;              // it listened (a server) or ran (the others)
    std::optional<suite::Exit> exit;   // how it ended, when it did
    std::string output, errors;
    int victim_rounds = 0;             // the victim's exchanges that were right before one was not
    std::string victim_failure;        // what went wrong in the victim's exchange, "" when none did
    std::string bystander;             // what a client connected across the fault missed, "" when nothing
    std::string later;                 // what a later client missed, "" when nothing
    long idle_ticks = -1;              // processor time over a second of waiting, -1 when not measured
    std::string leak;                  // descriptors that differ from before, "" when none
};

// The victim's exchanges at most: the site may be a late call in its thread
// (ThreadSanitizer's runtime reads 47 times before a program's main).
constexpr int rounds = 60;

std::string victim_text(int round) {
    return "v" + std::to_string(round) + "\n";
}

class FaultSweep : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        const Case& c = GetParam();
        if (access(suite::program_path(c.program).c_str(), X_OK) != 0) GTEST_SKIP() << c.program << " is not built";
        entry_ = suite::registry_entry(c.program);
        ASSERT_NE(entry_, nullptr);
        server_ = faults::server(c.program);
        const std::string call = c.call;
        names_ = suite::calls::carrying(call);  // none for malloc, which the preload library fails
        if (entry_->start == "client") {
            const bool six = c.program == "holler";
            peer_.emplace(six ? AF_INET6 : AF_INET);
            args_ = {six ? "::1" : "127.0.0.1", std::to_string(peer_->port())};
        } else if (entry_->start != "super-server") {
            args_ = server_.args;
        }
        if (call == "socket" || !serves() || porter()) marker_ = "";
        else if (entry_->start == "client") marker_ = "connect(";
        else marker_ = "listen(";
        if (entry_->start == "client" && call != "socket") marker_ = call == "connect" ? "" : "connect(";
        // The victim's bytes mark the reads and writes that carry them: on
        // the connection, descriptor 0 for porter, never the standard streams otherwise.
        carries_ = call == "read" || call == "write" || call == "send";
        // A client connected across the fault, where one can be: not on the
        // call that takes the first connection, nor where the server serves one at a time.
        // Where each client has a thread or a process of its own, or a
        // worker of a pool, strace counts the calls of each: the site is one
        // of the victim's later calls, which no other client's reaches.
        const std::string name = c.program;
        if ((name == "rebound" || name == "resound" || name == "chorus") && carries_) floor_ = 20;
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer's runtime starts a thread of its own at the
        // program's first pthread_create, just before the program's thread.
        if (call == "thread") floor_ = 2;
#endif
        bystander_ = serves() && !porter() && !server_.one_at_a_time && c.program != "ricochet" &&
                     (call == "read" || call == "write" || call == "send");
    }

    bool serves() const { return entry_->serves(); }
    // The scout drives the program as a passing failure's case does, so
    // that every case of its site may take the site it found.
    bool lasting() const { return !scouting_ && GetParam().lasting; }
    bool porter() const { return entry_->start == "super-server"; }

    // Runs the program under strace, logging `names_` (and listen and
    // connect), with `inject` when it is not empty, and drives it.
    Outcome run(const std::string& log, const std::string& inject) {
        log_ = log;
        std::string traced = "listen,connect";
        for (const auto& n : names_)
            if (n != "connect") traced += "," + n;
        std::vector<std::string> args = {"-f", "-qq", "-DD", "-o", log, "-e", "trace=" + traced};
        if (!inject.empty()) args.insert(args.end(), {"-e", "inject=" + inject});
        args.push_back("--");
        args.push_back(suite::program_path(GetParam().program));
        args.insert(args.end(), args_.begin(), args_.end());
        std::string path = SUITE_STRACE;
        Options options = suite::arguments(args);
        if (!GetParam().preload.empty()) {
            path = suite::program_path(GetParam().program);
            options = suite::with_faults({GetParam().preload}, suite::arguments(args_));
        }
        // LeakSanitizer stops the threads with ptrace at the end, which a traced process cannot.
        suite::add_asan_option(options, "detect_leaks=0");
        std::optional<suite::Listener> super;
        Connection client;
        if (porter()) {
            super.emplace(AF_INET);
            client = Connection::open(super->port());
            Connection taken = super->accept();
            options.input = Options::Input::descriptor;
            options.input_fd = taken.fd();
            options.input_on_stdio = true;
            Process p = Process::start_path(path, options);
            taken.close();
            return drive_porter(p, client);
        }
        if (entry_->start == "client") options.input = Options::Input::pipe;
        Process p = Process::start_path(path, options);
        if (entry_->start == "client") return drive_client(p);
        if (!serves()) return drive_alone(p);
        return drive_server(p);
    }

    static void finish(Process& p, Outcome& o) {
        if (!o.exit) o.exit = p.running() ? std::nullopt : p.wait_exit(1s);
        o.output = p.output();
        o.errors = p.errors();
    }

    Outcome drive_server(Process& p) {
        Outcome o;
        const faults::Server& s = server_;
        if (!suite::eventually([&] { return suite::is_listening(s.port) || !p.running(); }, suite::patience(30s)) ||
            !suite::is_listening(s.port)) {
            o.exit = p.wait_exit();
            finish(p, o);
            return o;
        }
        o.started = true;
        const std::vector<int> before = suite::descriptors(p.pid());
        std::optional<Connection> bystander;
        {
            // The victim first: a chat server relays to the clients in the
            // order of their descriptors, so the victim's own copy goes out first.
            Connection victim = Connection::open(s.port, s.host);
            if (bystander_) bystander.emplace(Connection::open(s.port, s.host));
            const auto hopeless = settled_after_fault(p.pid());
            for (int k = 1; k <= rounds; ++k) {
                o.victim_failure =
                    faults::exchange(s, p.pid(), victim, victim_text(k), suite::patience(3s), hopeless);
                if (!o.victim_failure.empty() || !p.running()) break;
                ++o.victim_rounds;
                if (site_seen()) break;
            }
            if (lasting()) o.idle_ticks = faults::ticks_while_nothing_comes(p.pid(), victim, 1s);
        }
        if (!p.running() || lasting() || scouting_) {
            finish(p, o);
            return o;
        }
        if (bystander) {
            o.bystander = faults::exchange(s, p.pid(), *bystander, "b\n", suite::patience(5s));
            bystander.reset();
        }
        suite::chaos::Target target;
        target.server = s.name;
        target.port = s.port;
        target.hosts = {s.host};
        target.wire = s.wire;
        o.later = suite::chaos::serve_one(target);
        {
            Connection idle = Connection::open(s.port, s.host);
            o.idle_ticks = faults::ticks_while_nothing_comes(p.pid(), idle, 1s);
        }
        std::vector<int> now;
        if (!suite::eventually([&] { return (now = suite::descriptors(p.pid())) == before; }, suite::patience(5s)))
            o.leak = suite::descriptor_table(p.pid());
        finish(p, o);
        return o;
    }

    Outcome drive_porter(Process& p, Connection& client) {
        Outcome o;
        o.started = true;
        for (int k = 1; k <= rounds; ++k) {
            o.victim_failure = faults::exchange(server_, p.pid(), client, victim_text(k), suite::patience(3s));
            if (!o.victim_failure.empty()) break;
            ++o.victim_rounds;
        }
        client.close();
        o.exit = p.wait_exit();
        finish(p, o);
        return o;
    }

    Outcome drive_client(Process& p) {
        Outcome o;
        std::optional<Connection> server;
        // A client that a fault ends before it connects never will: its
        // end is watched beside its connection.
        if (suite::eventually([&] { return peer_->pending() || !p.running(); }, suite::patience(3s)) &&
            peer_->pending()) {
            try {
                server.emplace(peer_->accept(suite::patience(3s)));
            } catch (const std::exception&) {
            }
        }
        o.started = server.has_value();
        for (int k = 1; server && k <= rounds && p.running(); ++k) {
            const std::string text = victim_text(k);
            const size_t shown = p.output().size();
            try {
                p.write_input(text);
            } catch (const std::exception&) {
                break;  // it has ended: knocker takes no input, and ends once connected
            }
            // The program plays the client: the test echoes each frame it sends.
            const suite::Received frame = server->read_up_to(1024, suite::patience(2s));
            if (frame.data.size() != 1024) {
                o.victim_failure = "no frame came";
                break;
            }
            if (!server->send(frame.data) || !p.wait_more(shown, p.errors().size(), suite::patience(2s))) {
                o.victim_failure = "no echo was shown";
                break;
            }
            ++o.victim_rounds;
            if (site_seen()) break;
        }
        p.close_input();
        // The stand-in closes its side once the program has closed its own,
        // as an echo server does: a client that reads until the server
        // closes (holler) then ends of itself.
        if (server) {
            server->read_to_end(suite::patience(5s));
            server->close();
        }
        o.exit = p.wait_exit();
        finish(p, o);
        return o;
    }

    Outcome drive_alone(Process& p) {
        Outcome o;
        o.started = true;
        const Case& c = GetParam();
        const suite::Stream stream = c.stream;
        if (scouting_) {
            // What the fault makes it say may never come without the fault:
            // the scout needs the program past its call, waiting for its
            // next event, or ended.
            suite::eventually(
                [&] {
                    const std::string shown = stream == suite::Stream::output ? p.output() : p.errors();
                    return !p.running() || shown.find(c.says) != std::string::npos || suite::waits_for_event(p.pid());
                },
                suite::patience(15s));
            finish(p, o);
            return o;
        }
        const bool seen = stream == suite::Stream::output ? p.wait_output(c.says, suite::patience(15s))
                                                          : p.wait_errors(c.says, suite::patience(15s));
        if (seen && c.then == Then::goes_on) {
            o.idle_ticks = suite::cpu_ticks(p.pid());
            const long before = o.idle_ticks;
            p.wait_more(p.output().size() + (1 << 20), p.errors().size() + (1 << 20), 1s);
            o.idle_ticks = suite::cpu_ticks(p.pid()) - before;
        }
        if (c.then != Then::goes_on) o.exit = p.wait_exit(suite::patience(20s));
        finish(p, o);
        return o;
    }

    // Whether strace's line of a read or write is on the connection
    // (descriptor 0 for porter, never the standard streams for the others)
    // and shows one of the victim's texts, "v7\n".
    bool carries_victim(const std::string& text) const {
        const size_t open = text.find('(');
        if (open == std::string::npos) return false;
        const int fd = std::atoi(text.c_str() + open + 1);
        if (porter() ? fd != 0 : fd < 3) return false;
        for (size_t at = text.find('v', open); at != std::string::npos; at = text.find('v', at + 1)) {
            size_t end = at + 1;
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
            if (end > at + 1 && text.compare(end, 2, "\\n") == 0) return true;
        }
        return false;
    }

    // The site: N for `when=N`, and the system call's name; 0 when the first run saw none.
    std::pair<int, std::string> find_site(const std::string& log) {
        tour::trace::Seek seek;
        seek.names = names_;
        seek.after = marker_;
        seek.after_in_thread = false;
        seek.least = floor_;
        if (carries_) seek.holds = [&](const std::string& line) { return carries_victim(line); };
        const tour::trace::Found found = tour::trace::find_call(tour::trace::read_log(log), seek);
        return {found.n, found.name};
    }

    // The site of this case's program and call, from the one scout run
    // that every case of the site shares: the first case to need it runs
    // the scout under the site's lock and leaves the site in the build's
    // folder; the others, waiting on the lock, read it. A site is taken
    // only from a scout of the same program and sweep binaries as built.
    std::pair<int, std::string> shared_site() {
        const Case& c = GetParam();
        const std::string base = std::string(SWEEP_SCOUT_DIR) + "/" + c.program + "_" + c.call;
        std::filesystem::create_directories(SWEEP_SCOUT_DIR);
        const int lock = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            ADD_FAILURE() << "no lock on " << base << ".lock: " << std::strerror(errno);
            if (lock >= 0) ::close(lock);
            return {0, ""};
        }
        const std::string built = build_stamp();
        std::pair<int, std::string> site;
        std::istringstream kept(std::filesystem::exists(base + ".site") ? suite::read_file(base + ".site") : "");
        std::string stamp;
        if (std::getline(kept, stamp) && stamp == built && kept >> site.first >> site.second && site.first > 0) {
            ::close(lock);
            return site;
        }
        suite::TempDir dir("fault-scout");
        const std::string log = dir.path() + "/calls";
        scouting_ = true;
        const Outcome scout = run(log, "");
        scouting_ = false;
        site = {0, ""};
        if (!scout.started) {
            ADD_FAILURE() << "without a fault " << c.program << " did not start: " << scout.errors;
        } else if (site = find_site(log); site.first == 0) {
            ADD_FAILURE() << "the first run made no " << c.call << " call after its start:\n"
                          << tour::trace::read_log(log).substr(0, 4000);
        } else {
            std::ofstream(base + ".new") << built << "\n" << site.first << " " << site.second << "\n";
            std::filesystem::rename(base + ".new", base + ".site");
        }
        ::close(lock);
        return site;
    }

    // The program's binary and this one, as built: a scout's site holds for them only.
    std::string build_stamp() const {
        std::string stamp;
        for (const std::string& path : {suite::program_path(GetParam().program), std::string("/proc/self/exe")}) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) return "";
            stamp += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ";
        }
        return stamp;
    }

    // Whether the fault has been made and the program has settled since:
    // strace's log shows the injected failure, and every thread of the
    // program's processes has slept in a call for a fifth of a second,
    // none running and none stopped by strace. What the failed call was to
    // send is then never sent, and nothing else is on its way: the exchange
    // of a victim that may be lost ends there. A program may sleep on a
    // timer and then try a failed call again: a victim that must be served
    // is given its whole patience. Never where strace does not inject (the
    // scout, the preload library).
    std::function<bool()> settled_after_fault(pid_t pid) const {
        if (scouting_ || !GetParam().preload.empty() || GetParam().then == Then::serves_all) return {};
        // The log is read from where the last poll left it; the end of
        // what it read is kept, since the mark may come in two pieces.
        struct Watch {
            std::optional<suite::Clock::time_point> since;
            size_t read = 0;
            std::string tail;
            bool injected = false;
        };
        auto watch = std::make_shared<Watch>();
        return [this, pid, watch] {
            static constexpr std::string_view mark = "(INJECTED)";
            const bool sleeps = everything_sleeps(pid);
            if (sleeps && !watch->injected) {
                const std::string text = watch->tail + tour::trace::read_log_from(log_, watch->read);
                watch->injected = text.find(mark) != std::string::npos;
                watch->tail = text.substr(text.size() - std::min(text.size(), mark.size() - 1));
            }
            if (!sleeps || !watch->injected) {
                watch->since.reset();
                return false;
            }
            if (!watch->since) watch->since = suite::Clock::now();
            return suite::Clock::now() - *watch->since >= 200ms;
        };
    }

    static bool everything_sleeps(pid_t root) {
        for (pid_t process : suite::process_tree(root)) {
            for (pid_t thread : suite::thread_ids(process)) {
                const char state = suite::process_state(thread);
                if (state != 'S' && state != 'Z' && state != 0) return false;
            }
        }
        return true;
    }

    // Whether the scout has seen the site, once a whole exchange is over:
    // the rest of its drive cannot change which call the site is.
    bool site_seen() { return scouting_ && find_site(log_).first > 0; }

    bool scouting_ = false;
    std::string log_;  // the log of the run being driven
    const suite::ProgramEntry* entry_ = nullptr;
    faults::Server server_;
    std::vector<std::string> names_;
    std::vector<std::string> args_;
    std::string marker_;
    bool carries_ = false;  // the site is the first call that carries the victim's bytes
    bool bystander_ = false;
    int floor_ = 0;  // the site's number in its thread at least
    std::optional<suite::Listener> peer_;  // the server a client program talks to
};

TEST_P(FaultSweep, DoesWhatItsPageSays) {
    const Case& c = GetParam();
    suite::TempDir dir("fault-sweep");
    std::string inject = std::string("preloaded: ") + c.preload;
    if (c.preload.empty()) {
        const auto [n, call] = shared_site();
        ASSERT_GT(n, 0) << "no site for " << c.program << " " << c.call;
        inject = call + ":error=" + c.error + ":when=" + std::to_string(n) + (c.lasting ? "+" : "");
    }
    // A server that takes its port gets another one: the first run's port
    // may still be held by its connections' ends.
    if (entry_->start == "port-arg") {
        server_.port = suite::chat_port + 1;
        server_.args = {std::to_string(server_.port)};
        args_ = server_.args;
    }
    const Outcome o = run(dir.path() + "/injected", inject);
    const std::string context = "-e inject=" + inject + "\nstandard output: " + suite::escape(o.output.substr(0, 400)) +
                                "\nstandard error: " + suite::escape(o.errors.substr(0, 400));
    const std::string& stream = c.stream == Stream::output ? o.output : o.errors;
    const std::string says = c.says;
    switch (c.then) {
        case Then::ends:
            ASSERT_TRUE(o.exit.has_value()) << "it did not end\n" << context;
            EXPECT_EQ(*o.exit, suite::exited(c.status)) << context;
            if (says.empty()) {
                EXPECT_EQ(o.errors, "") << context;
            } else {
                EXPECT_NE(stream.find(says), std::string::npos) << context;
            }
            break;
        case Then::goes_on:
            EXPECT_FALSE(o.exit.has_value()) << context;
            EXPECT_NE(stream.find(says), std::string::npos) << context;
            break;
        case Then::waits:
            EXPECT_FALSE(o.exit.has_value()) << "it ended: " << (o.exit ? o.exit->describe() : "") << "\n" << context;
            if (!says.empty()) {
                EXPECT_NE(stream.find(says), std::string::npos) << context;
            }
            if (says.empty() || c.stream == Stream::output) {
                EXPECT_EQ(o.errors, "") << context;
            }
            break;
        case Then::serves:
        case Then::serves_all:
            EXPECT_FALSE(o.exit.has_value()) << "it ended: " << (o.exit ? o.exit->describe() : "") << "\n" << context;
            if (c.then == Then::serves_all) {
                EXPECT_EQ(o.victim_failure, "") << "the victim: " << context;
            }
            EXPECT_GE(o.victim_rounds, c.then == Then::serves_all ? rounds : 0) << context;
            EXPECT_EQ(o.bystander, "") << "a client connected across the fault: " << context;
            EXPECT_EQ(o.later, "") << "a later client: " << context;
            EXPECT_EQ(o.leak, "") << "descriptors left behind: " << context;
            if (!says.empty()) {
                EXPECT_NE(stream.find(says), std::string::npos) << context;
            }
            if (says.empty() || c.stream == Stream::output) {
                EXPECT_EQ(o.errors, "") << context;
            }
            break;
    }
    // ricochet polls its sockets by design, never sleeping.
    if (o.idle_ticks >= 0 && c.program != "ricochet") {
        EXPECT_LE(o.idle_ticks, faults::idle_ticks_per_second()) << "it spun while it waited\n" << context;
    }
}

INSTANTIATE_TEST_SUITE_P(Sites, FaultSweep, testing::ValuesIn(cases),
                         [](const auto& info) { return name_of(info.param); });

constexpr std::string_view table_begin = "<!-- The fault sweep's table: made by the build -->\n";
constexpr std::string_view table_end = "<!-- The end of the fault sweep's table -->\n";

// What the page holds between its two lines that mark the sweep's table.
std::string between_marks(const std::string& path) {
    const std::string page = suite::read_file(path);
    const size_t begin = page.find(table_begin), end = page.find(table_end);
    EXPECT_NE(begin, std::string::npos) << path << " has no line " << table_begin;
    EXPECT_NE(end, std::string::npos) << path << " has no line " << table_end;
    if (begin == std::string::npos || end == std::string::npos || end < begin) return "";
    return page.substr(begin + table_begin.size(), end - begin - table_begin.size());
}

// The page the build made holds the table the cases make; the committed
// page, from which it is made, marks the table's place and holds none.
TEST(FaultTable, TheBuiltReliabilityPageHoldsTheTableTheCasesMake) {
    EXPECT_EQ(between_marks(std::string(SUITE_DOCS_DIR) + "/reliability.md"), sweep::sweep_table())
        << "the build's docs/reliability.md is not the one the cases make: cmake --build makes it again";
    EXPECT_EQ(between_marks(std::string(SUITE_SOURCE_DIR) + "/docs/reliability.md"), "")
        << "docs/reliability.md holds a table of the sweep's cases: the build makes it";
}

TEST(FaultTable, EveryProgramsOwnTableReads) {
    EXPECT_EQ(faults::program_fault_problems(), std::vector<std::string>{});
}

TEST(FaultTable, EveryProgramHasItsCases) {
    for (const suite::ProgramEntry& e : suite::registry()) {
        EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return e.name == c.program; }))
            << e.name << " has no case";
    }
}

}  // namespace
