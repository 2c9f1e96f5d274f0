// What the fault tests share: each server's wire and how to talk to it,
// and how much processor time a program uses while it waits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chaos.hpp"
#include "net.hpp"
#include "process.hpp"

namespace faults {

// A server of the registry as a client meets it.
struct Server {
    std::string name;
    suite::chaos::Wire wire = suite::chaos::Wire::echo_text;
    std::string host = "127.0.0.1";
    int port = suite::chat_port;
    std::vector<std::string> args;  // its command line: the port, for those that take it
    bool one_at_a_time = false;     // serves one client at a time
};
Server server(const std::string& name);

// The descriptor that holds the server's end of the client's connection, or -1.
int server_descriptor(pid_t pid, const suite::Connection& client);

// Sends `text` in one piece and reads what the server's wire answers to it;
// "" when every byte was right, or what went wrong. `hopeless`, when given,
// says that no more can come (the caller knows why): the exchange then ends
// before `limit` with what came.
std::string exchange(const Server& s, pid_t pid, suite::Connection& client, std::string_view text,
                     suite::Millis limit = suite::patience(), const std::function<bool()>& hopeless = {});

// Processor time in clock ticks that the process, all its threads, used while
// `client` waited `window` for a byte that must not come; -1 when one came.
long ticks_while_nothing_comes(pid_t pid, suite::Connection& client, suite::Millis window);

// A fifth of a second of processor time, in clock ticks: what a program
// that only waits may use in a second, sanitizers and a busy machine included.
long idle_ticks_per_second();

// What a program does once the call has failed.
enum class Then {
    serves,      // goes on serving: the victim may be dropped, every other and every later client is served
    serves_all,  // goes on serving, the victim too: the failure is retried or passed over
    waits,       // a lasting failure: it stays up, waiting, without spinning, and says `says` if anything
    ends,        // ends with `status`, saying `says` on `stream`
    goes_on,     // says `says` on `stream` and goes on running
};

// A case of the fault sweep as a program's own table gives it, in
// tests/<folder>/<name>.faults beside its tests: one call of its model made
// to fail with one error, and what the program does then. One case a line,
// its columns split by bars, in the order of the fields below but the
// program: call | error | lasting | then | stream | status | says, and
// where a case needs them, | page, then | preload. A - for lasting, stream,
// status, page or preload leaves it as below, an empty `says` is nothing
// said, a `says` in double quotes keeps its spaces at either end, and a
// line that begins with # is a comment.
struct FaultCase {
    std::string program;
    std::string call;          // the call of the model, as the table of calls (calls.hpp) names it
    std::string error;         // the errno that strace injects
    bool lasting = false;      // every call from that one on fails, not that one alone
    Then then = Then::serves;  // ends, waits, serves, serves_all or goes_on
    suite::Stream stream = suite::Stream::errors;  // where it says `says`: errors or output
    int status = 1;                                // the exit status, for one that ends
    std::string says;                              // the start of what it prints then, "" for nothing
    std::string page;                              // the page's paragraph that records this as a mend, or ""
    // For an allocation, which strace does not reach: the preload library's
    // setting that makes it fail (faults.hpp), in place of strace; "" for none.
    std::string preload;
};

// The cases of every program of the registry that has such a table, in the
// registry's order. A line that cannot be read is left out and described
// in `problems`.
const std::vector<FaultCase>& program_fault_cases();
const std::vector<std::string>& program_fault_problems();

// What a server prints while it serves, as its own file beside its tests
// gives it, tests/<folder>/<name>.prints: one line each, `stream | text`,
// the text in double quotes where its spaces at either end count, a line
// that begins with # a comment.
//   errors | TEXT       a line on standard error may begin with TEXT
//   output | TEXT       a line on standard output may begin with TEXT
//   output | *          any line on standard output: it logs every read there
//   unavailable | TEXT  where the system lacks what it needs, it ends at once with
//                       status 1 and one line on standard error that begins so
// A program without the file prints nothing while it serves.
struct Prints {
    std::vector<std::string> errors;
    std::vector<std::string> output;
    bool logs_output = false;  // output | *
    std::string unavailable;
};
Prints program_prints(const std::string& name);
// The lines of those files that cannot be read, and the files of programs
// that are not registered servers.
const std::vector<std::string>& program_prints_problems();

}  // namespace faults
