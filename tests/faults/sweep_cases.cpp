#include "sweep_cases.hpp"

#include <iterator>
#include <set>
#include <sstream>

#include "faults_support.hpp"
#include "registry.hpp"

namespace sweep {

namespace {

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

// Sites that neither strace nor the preload library reaches, and why.
const char* const unreached[][3] = {
    {"carillon", "accept, receive, send",
     "the ring's own operations: the kernel runs them without a system call of their own, and posts their "
     "errors as completions; only io_uring_enter is a call to fail"},
    {"porter", "socket, accept", "its super-server makes the socket and accepts; porter only reads and writes"},
};

}  // namespace

const std::vector<Case>& cases() {
    static const std::vector<Case> all = all_cases();
    return all;
}

std::string name_of(const Case& c) {
    std::string n = std::string(c.program) + "_" + c.call + "_" + c.error + (c.lasting ? "_lasting" : "");
    return n;
}

namespace {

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

}  // namespace

std::string sweep_table() {
    std::ostringstream t;
    std::set<std::string> sites, errors;
    for (const Case& c : cases()) {
        sites.insert(std::string(c.program) + " " + c.call);
        errors.insert(c.error);
    }
    t << "The sweep's cases, " << cases().size() << " of them at " << sites.size() << " sites (program and call) with "
      << errors.size() << " errors, all " << suite::registry().size() << " programs:\n\n";
    t << "| program | call | error | what happens | test |\n|---|---|---|---|---|\n";
    for (const suite::ProgramEntry& e : suite::registry()) {
        for (const Case& c : cases()) {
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

}  // namespace sweep
