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
#include "trace/strace.hpp"

namespace {

using namespace std::chrono_literals;
using suite::Connection;
using suite::Options;
using suite::Process;

// What the program must do once the call has failed.
enum class Then {
    serves,        // goes on serving: the victim may be dropped, every other and every later client is served
    serves_all,    // goes on serving, the victim too: the failure is retried or passed over
    waits,         // a lasting failure: it stays up, waiting, without spinning, and says `says` if anything
    ends,          // ends with `status`, saying `says` on `stream`
    goes_on,       // says `says` on `stream` and goes on running
};

struct Case {
    const char* program;
    const char* call;   // the call of the model; the table of calls (calls.hpp) names its system calls
    const char* error;  // the errno strace injects
    bool lasting = false;
    Then then = Then::serves;
    const char* says = "";  // the start of what it prints on `stream`, or "" for nothing
    suite::Stream stream = suite::Stream::errors;
    int status = 1;
    const char* page = "";  // the page's paragraph that records this as a mend, or ""
    // For an allocation, which strace does not reach: the preload
    // library's setting that makes it fail (faults.hpp), in place of strace.
    const char* preload = "";
};

using suite::Stream;
constexpr Stream out = Stream::output;

// clang-format off
const Case listed_cases[] = {
    // The listener's socket: every server ends at once, as its page says.
    {"parley", "socket", "EMFILE", false, Then::ends, "listener make error : ", Stream::errors, 255},
    {"parley", "socket", "ENOBUFS", false, Then::ends, "listener make error : ", Stream::errors, 255},
    {"parley", "socket", "ENFILE", false, Then::ends, "listener make error : ", Stream::errors, 255},
    {"parley", "socket", "ENOMEM", false, Then::ends, "listener make error : ", Stream::errors, 255},
    {"palaver", "socket", "EMFILE", false, Then::ends},
    {"palaver", "socket", "ENOMEM", false, Then::ends},
    {"palaver", "socket", "ENFILE", false, Then::ends},
    {"palaver", "socket", "ENOBUFS", false, Then::ends},
    {"ricochet", "socket", "EMFILE", false, Then::ends, "socket error : ", Stream::errors, 0},
    {"ricochet", "socket", "ENFILE", false, Then::ends, "socket error : ", Stream::errors, 0},
    {"ricochet", "socket", "ENOBUFS", false, Then::ends, "socket error : ", Stream::errors, 0},
    {"ricochet", "socket", "ENOMEM", false, Then::ends, "socket error : ", Stream::errors, 0},
    {"rebound", "socket", "EMFILE", false, Then::ends},
    {"rebound", "socket", "ENOBUFS", false, Then::ends},
    {"rebound", "socket", "ENFILE", false, Then::ends},
    {"rebound", "socket", "ENOMEM", false, Then::ends},
    {"resound", "socket", "ENFILE", false, Then::ends},
    {"resound", "socket", "ENOMEM", false, Then::ends},
    {"resound", "socket", "EMFILE", false, Then::ends},
    {"resound", "socket", "ENOBUFS", false, Then::ends},
    {"chorus", "socket", "EMFILE", false, Then::ends, "socket error: "},
    {"chorus", "socket", "ENOBUFS", false, Then::ends, "socket error: "},
    {"chorus", "socket", "ENFILE", false, Then::ends, "socket error: "},
    {"chorus", "socket", "ENOMEM", false, Then::ends, "socket error: "},
    {"canvass", "socket", "ENFILE", false, Then::ends, "socket error: "},
    {"canvass", "socket", "ENOMEM", false, Then::ends, "socket error: "},
    {"canvass", "socket", "EMFILE", false, Then::ends, "socket error: "},
    {"canvass", "socket", "ENOBUFS", false, Then::ends, "socket error: "},
    {"carillon", "socket", "EMFILE", false, Then::ends, "socket error: "},
    {"carillon", "socket", "ENOBUFS", false, Then::ends, "socket error: "},
    {"carillon", "socket", "ENFILE", false, Then::ends, "socket error: "},
    {"carillon", "socket", "ENOMEM", false, Then::ends, "socket error: "},
    {"canyon", "socket", "EMFILE", false, Then::ends, "socket create error:: "},
    {"canyon", "socket", "ENOMEM", false, Then::ends, "socket create error:: "},
    {"canyon", "socket", "ENFILE", false, Then::ends, "socket create error:: "},
    {"canyon", "socket", "ENOBUFS", false, Then::ends, "socket create error:: "},
    {"holler", "socket", "EMFILE", false, Then::ends},
    {"holler", "socket", "ENOMEM", false, Then::ends},
    {"holler", "socket", "ENFILE", false, Then::ends},

    // accept: an error of the one connection is passed over and the next accept
    // takes it (the call was not made); out of descriptors or memory for good,
    // the server stays up and waits without spinning.
    {"parley", "accept", "ECONNABORTED", false, Then::serves_all, "accept error : "},
    {"parley", "accept", "EMFILE", true, Then::waits, "accept error : Too many open files"},
    {"parley", "accept", "ENOBUFS", true, Then::waits, "accept error : "},
    {"parley", "accept", "EPROTO", false, Then::serves_all, "accept error : "},
    {"parley", "accept", "ENFILE", true, Then::waits, "accept error : Too many open files in system"},
    {"palaver", "accept", "ECONNABORTED", false, Then::serves_all},
    {"palaver", "accept", "EPROTO", false, Then::serves_all},
    {"palaver", "accept", "EMFILE", true, Then::waits},
    {"palaver", "accept", "ENFILE", true, Then::waits},
    {"palaver", "accept", "ENOMEM", false, Then::serves_all},
    {"ricochet", "accept", "ECONNABORTED", false, Then::serves_all, "Accept Error 103", out},
    {"ricochet", "accept", "ENOBUFS", true, Then::waits, "Accept Error 105", out},
    {"ricochet", "accept", "EPROTO", false, Then::serves_all, "Accept Error 71", out},
    {"ricochet", "accept", "ENOMEM", true, Then::waits, "Accept Error 12", out},
    {"rebound", "accept", "ECONNABORTED", false, Then::serves_all, "accept error", out},
    {"rebound", "accept", "EMFILE", true, Then::waits, "accept error", out},
    {"rebound", "accept", "ENFILE", true, Then::waits, "accept error", out},
    {"rebound", "accept", "EPROTO", false, Then::serves_all, "accept error", out},
    {"rebound", "accept", "ENOBUFS", false, Then::serves_all, "accept error", out},
    {"resound", "accept", "ECONNABORTED", false, Then::serves_all, "", out, 1,
     "resound(1) OUTPUT, \"accept error\": an error of the connection being accepted is passed over silently"},
    {"resound", "accept", "EMFILE", false, Then::ends, "accept error", out, 1,
     "resound(1) EXIT STATUS: the parent ends with 1 after \"accept error\""},
    {"resound", "accept", "ENOMEM", false, Then::ends, "accept error", out, 1,
     "resound(1) EXIT STATUS: the parent ends with 1 after \"accept error\""},
    {"resound", "accept", "EPROTO", false, Then::serves_all, "", out, 1,
     "resound(1) OUTPUT, \"accept error\": an error of the connection being accepted is passed over silently"},
    {"resound", "accept", "ENFILE", false, Then::ends, "accept error", out, 1,
     "resound(1) EXIT STATUS: the parent ends with 1 after \"accept error\""},
    {"chorus", "accept", "ECONNABORTED", false, Then::serves_all},
    {"chorus", "accept", "EMFILE", true, Then::waits, "accept error: Too many open files"},
    {"chorus", "accept", "EPROTO", false, Then::serves_all},
    {"chorus", "accept", "ENOMEM", true, Then::waits, "accept error: Cannot allocate memory"},
    {"canvass", "accept", "ECONNABORTED", false, Then::serves_all},
    {"canvass", "accept", "EMFILE", true, Then::waits, "accept error: Too many open files"},
    {"canvass", "accept", "ENOMEM", true, Then::waits, "accept error: Cannot allocate memory"},
    {"canvass", "accept", "EPROTO", false, Then::serves_all},
    {"canvass", "accept", "ENFILE", true, Then::waits, "accept error: Too many open files in system"},
    {"canyon", "accept", "ECONNABORTED", false, Then::serves_all},
    {"canyon", "accept", "EMFILE", true, Then::waits},
    {"canyon", "accept", "ENFILE", true, Then::waits},
    {"canyon", "accept", "EPROTO", false, Then::serves_all},
    {"canyon", "accept", "ENOMEM", false, Then::serves_all},

    // Reading a client: a reset or a timed-out connection costs only that client.
    {"parley", "read", "ECONNRESET", false, Then::serves},
    {"palaver", "read", "ECONNRESET", false, Then::serves},
    {"palaver", "read", "ETIMEDOUT", false, Then::serves},
    {"ricochet", "read", "ECONNRESET", false, Then::serves, "read Error 104", out},
    {"rebound", "read", "ECONNRESET", false, Then::serves, "worker thread end", out},
    {"rebound", "read", "ETIMEDOUT", false, Then::serves, "worker thread end", out},
    {"resound", "read", "ECONNRESET", false, Then::serves},
    {"chorus", "read", "ECONNRESET", false, Then::serves},
    {"canvass", "read", "ECONNRESET", false, Then::serves},
    {"canvass", "read", "ENOMEM", false, Then::serves},
    {"canvass", "read", "ETIMEDOUT", false, Then::serves},
    {"chorus", "read", "ETIMEDOUT", false, Then::serves},
    {"resound", "read", "ETIMEDOUT", false, Then::serves},
    {"parley", "read", "ETIMEDOUT", false, Then::serves},
    {"canyon", "read", "ECONNRESET", false, Then::serves},
    {"canyon", "read", "ETIMEDOUT", false, Then::serves},
    {"porter", "read", "ETIMEDOUT", false, Then::ends, "", out, 1},
    {"holler", "read", "ETIMEDOUT", false, Then::ends, "read error: Connection timed out"},
    {"porter", "read", "ECONNRESET", false, Then::ends, "", out, 1},
    {"holler", "read", "ECONNRESET", false, Then::ends, "read error: Connection reset by peer"},

    // Writing to a client that has gone.
    {"parley", "write", "EPIPE", false, Then::serves},
    {"parley", "write", "ECONNRESET", false, Then::serves},
    {"palaver", "send", "ECONNRESET", false, Then::serves},
    {"palaver", "send", "EPIPE", false, Then::serves},
    {"palaver", "send", "EAGAIN", false, Then::serves},
    {"ricochet", "write", "EPIPE", false, Then::serves},
    {"ricochet", "write", "ECONNRESET", false, Then::serves},
    {"rebound", "write", "EPIPE", false, Then::serves},
    {"rebound", "write", "ECONNRESET", false, Then::serves},
    {"resound", "write", "EPIPE", false, Then::serves},
    {"resound", "write", "ECONNRESET", false, Then::serves},
    {"chorus", "write", "EPIPE", false, Then::serves},
    {"chorus", "write", "ECONNRESET", false, Then::serves},
    {"canvass", "send", "EPIPE", false, Then::serves},
    {"canvass", "send", "ECONNRESET", false, Then::serves},
    {"canyon", "write", "EPIPE", false, Then::serves},
    {"canyon", "write", "ECONNRESET", false, Then::serves},
    {"porter", "write", "EPIPE", false, Then::ends, "", out, 1},
    {"porter", "write", "ECONNRESET", false, Then::ends, "", out, 1},
    {"holler", "write", "EPIPE", false, Then::ends, "write error: Broken pipe"},
    {"holler", "write", "ECONNRESET", false, Then::ends, "write error: Connection reset by peer"},

    // A process or thread that cannot be made.
    {"rebound", "thread", "EAGAIN", false, Then::serves},
    {"rebound", "thread", "ENOMEM", true, Then::waits},
    {"rebound", "thread", "ENOMEM", false, Then::serves},
    {"resound", "fork", "EAGAIN", false, Then::serves},
    {"resound", "fork", "ENOMEM", true, Then::waits},
    {"resound", "fork", "ENOMEM", false, Then::serves},
    {"chorus", "fork", "EAGAIN", false, Then::serves_all, "fork error: Resource temporarily unavailable"},
    {"chorus", "fork", "ENOMEM", true, Then::waits, "fork error: Cannot allocate memory"},
    {"abacus", "thread", "EAGAIN", false, Then::ends, "pthread_create: Resource temporarily unavailable"},
    {"abacus", "thread", "ENOMEM", false, Then::ends, "pthread_create: "},

    // Allocations, through the preload library: the first client's record
    // (descriptor 5), the array of numbers.
    {"palaver", "malloc", "ENOMEM", false, Then::serves, "", Stream::errors, 1, "",
     "FAULT_MALLOC_AFTER_ACCEPT_FD=5"},
    {"abacus", "malloc", "ENOMEM", false, Then::ends, "Malloc Failuer: Cannot allocate memory", Stream::errors, 1, "",
     "FAULT_MALLOC_SIZE=400"},

    // The waits: interrupted (a stop and continue does it), or refused for now.
    {"parley", "sigwaitinfo", "EINTR", false, Then::serves_all},
    {"palaver", "epoll_wait", "EINTR", false, Then::serves_all, "", out, 1,
     "palaver(1) EXIT STATUS: 1 when epoll_wait fails for any reason but an interruption"},
    {"chorus", "sigwaitinfo", "EINTR", false, Then::serves_all},
    {"canvass", "poll", "EINTR", false, Then::serves_all},
    {"canvass", "poll", "ENOMEM", false, Then::ends, "poll error: Cannot allocate memory"},
    {"carillon", "io_uring_enter", "EINTR", false, Then::serves_all},
    {"carillon", "io_uring_enter", "EBUSY", false, Then::serves_all},
    {"carillon", "io_uring_enter", "EAGAIN", false, Then::serves_all},
    {"doorbell", "sigwaitinfo", "EINTR", false, Then::goes_on, "-1 : ", out},
    {"turnstile", "thread", "EAGAIN", false, Then::goes_on, "Main Thread : ", out},
    {"freewheel", "thread", "EAGAIN", false, Then::goes_on, "Main Thread : ", out},

    // The clients: a failed connection, a connection that breaks.
    {"holler", "connect", "ECONNREFUSED", false, Then::ends, "connect error:: Connection refused", Stream::errors, 0},
    {"holler", "connect", "ETIMEDOUT", false, Then::ends, "connect error:: Connection timed out", Stream::errors, 0},
    {"holler", "connect", "ENETUNREACH", false, Then::ends, "connect error:: Network is unreachable", Stream::errors, 0},
    {"knocker", "connect", "ECONNREFUSED", false, Then::ends, "Connection Failed", out},
    {"knocker", "connect", "ENETUNREACH", false, Then::ends, "Connection Failed", out},
    {"knocker", "connect", "ETIMEDOUT", false, Then::ends, "Connection Failed", out},
    {"knocker", "socket", "EMFILE", false, Then::ends, "Connection Failed", out},
    {"knocker", "socket", "ENOBUFS", false, Then::ends, "Connection Failed", out},
};
// clang-format on

Then then_of(const std::string& word) {
    if (word == "ends") return Then::ends;
    if (word == "waits") return Then::waits;
    if (word == "serves_all") return Then::serves_all;
    if (word == "goes_on") return Then::goes_on;
    return Then::serves;
}

// The cases above, then those of each program's own table beside its tests
// (tests/<folder>/<name>.faults), which a new program brings with it.
std::vector<Case> all_cases() {
    std::vector<Case> all(std::begin(listed_cases), std::end(listed_cases));
    for (const faults::FaultCase& f : faults::program_fault_cases()) {
        Case c{f.program.c_str(), f.call.c_str(), f.error.c_str(), f.lasting, then_of(f.then), f.says.c_str()};
        c.stream = f.stream == "output" ? Stream::output : Stream::errors;
        c.status = f.status;
        all.push_back(c);
    }
    return all;
}

const std::vector<Case> cases = all_cases();

// Sites that neither strace nor the preload library reaches, and why.
const char* const unreached[][3] = {
    {"carillon", "accept, receive, send",
     "the ring's own operations: the kernel runs them without a system call of their own, and posts their "
     "errors as completions; only io_uring_enter is a call to fail"},
    {"porter", "socket, accept", "its super-server makes the socket and accepts; porter only reads and writes"},
};

std::string name_of(const Case& c) {
    std::string n = std::string(c.program) + "_" + c.call + "_" + c.error + (c.lasting ? "_lasting" : "");
    return n;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << name_of(c);
}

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
            const bool six = std::string(c.program) == "holler";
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
        bystander_ = serves() && !porter() && !server_.one_at_a_time && c.program != std::string("ricochet") &&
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
        if (*GetParam().preload) {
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
        if (scouting_ || *GetParam().preload || GetParam().then == Then::serves_all) return {};
        auto since = std::make_shared<std::optional<suite::Clock::time_point>>();
        return [this, pid, since] {
            if (!everything_sleeps(pid) || suite::read_file(log_).find("(INJECTED)") == std::string::npos) {
                since->reset();
                return false;
            }
            if (!*since) *since = suite::Clock::now();
            return suite::Clock::now() - **since >= 200ms;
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
    if (!*c.preload) {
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
    if (o.idle_ticks >= 0 && std::string(c.program) != "ricochet") {
        EXPECT_LE(o.idle_ticks, faults::idle_ticks_per_second()) << "it spun while it waited\n" << context;
    }
}

INSTANTIATE_TEST_SUITE_P(Sites, FaultSweep, testing::ValuesIn(cases),
                         [](const auto& info) { return name_of(info.param); });

// What the case holds the program to, in a sentence of the table.
std::string what_happens(const Case& c) {
    const std::string where = c.stream == Stream::output ? "standard output" : "standard error";
    const std::string said = *c.says ? "\"" + std::string(c.says) + "…\" on " + where : "";
    std::string text;
    switch (c.then) {
        case Then::ends:
            text = "ends with status " + std::to_string(c.status) + (said.empty() ? ", silently" : ", " + said);
            break;
        case Then::goes_on:
            text = "goes on: " + said;
            break;
        case Then::waits:
            text = "stays up and waits without spinning" + (said.empty() ? ", silently" : "; " + said);
            break;
        case Then::serves:
            text = "that client's connection may end; every other and every later client is served" +
                   (said.empty() ? "" : "; " + said);
            break;
        case Then::serves_all:
            text = "passed over: every client served, this one too" + (said.empty() ? "" : "; " + said);
            break;
    }
    if (*c.page) text += " (recorded: " + std::string(c.page) + ")";
    return text;
}

// The table of docs/reliability.md's fault sweep section, from the cases.
std::string sweep_table() {
    std::ostringstream t;
    std::set<std::string> sites, errors;
    for (const Case& c : cases) {
        sites.insert(std::string(c.program) + " " + c.call);
        errors.insert(c.error);
    }
    t << "The sweep's cases, " << cases.size() << " of them at " << sites.size() << " sites (program and call) with "
      << errors.size() << " errors, all " << suite::registry().size() << " programs:\n\n";
    t << "| program | call | error | what happens | test |\n|---|---|---|---|---|\n";
    for (const suite::ProgramEntry& e : suite::registry()) {
        for (const Case& c : cases) {
            if (e.name != c.program) continue;
            t << "| " << c.program << " | " << c.call << " | " << c.error << (c.lasting ? " (lasting)" : "")
              << (*c.preload ? " (the preload library: " + std::string(c.preload) + ")" : "") << " | "
              << what_happens(c) << " | `Sites/FaultSweep.DoesWhatItsPageSays/" << name_of(c) << "` |\n";
        }
    }
    t << "\nWhere neither strace nor the preload library reaches:\n\n| program | calls | why |\n|---|---|---|\n";
    for (const auto& u : unreached) t << "| " << u[0] << " | " << u[1] << " | " << u[2] << " |\n";
    return t.str();
}

constexpr std::string_view table_begin = "<!-- The fault sweep's table: made by tests/faults/sweep_test.cpp -->\n";
constexpr std::string_view table_end = "<!-- The end of the fault sweep's table -->\n";

// The page holds the table the cases make. SUITE_WRITE_FAULT_TABLE=1 writes it there.
TEST(FaultTable, TheReliabilityPageHoldsTheTableTheCasesMake) {
    const std::string path = std::string(SUITE_SOURCE_DIR) + "/docs/reliability.md";
    std::string page = suite::read_file(path);
    const size_t begin = page.find(table_begin), end = page.find(table_end);
    ASSERT_NE(begin, std::string::npos) << path << " has no line " << table_begin;
    ASSERT_NE(end, std::string::npos) << path << " has no line " << table_end;
    const std::string held = page.substr(begin + table_begin.size(), end - begin - table_begin.size());
    const std::string made = sweep_table();
    if (held != made && std::getenv("SUITE_WRITE_FAULT_TABLE") != nullptr) {
        page.replace(begin + table_begin.size(), held.size(), made);
        std::ofstream(path) << page;
        return;
    }
    EXPECT_EQ(held, made) << "docs/reliability.md is stale: SUITE_WRITE_FAULT_TABLE=1 " << testing::internal::GetArgvs()[0]
                          << " --gtest_filter=FaultTable.* writes the table the cases make";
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
