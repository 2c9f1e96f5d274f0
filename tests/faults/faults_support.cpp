/*
 * Tells the fault tests how to reach each program and what to expect of it. A registry entry
 * becomes a Server, and its wire tells exchange which bytes must come back; on the chat wires
 * those bytes hold a descriptor number, which server_descriptor looks up. The rest reads the
 * .faults and .prints files beside the programs' tests, once each at first use, into statics that
 * the accessors at the end give out. A bad line does not stop the reading: it goes into a list of
 * problems beside the results, so a caller must look at both.
 */
#include "faults_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "proc.hpp"
#include "registry.hpp"

namespace faults {

namespace chaos = suite::chaos;

Server server(const std::string& name) {
    Server s;
    s.name = name;
    const suite::ProgramEntry* e = suite::registry_entry(name);
    if (e == nullptr) return s;
    // The port stands in two places from here on, so a caller that changes `port` must set `args`
    // again, as the sweep does.
    if (e->start == "port-arg") s.args = {std::to_string(s.port)};
    s.one_at_a_time = e->clients == "one";
    s.wire = e->wire;
    if (!e->hosts.empty()) s.host = e->hosts.front();
    return s;
}

// Finds the row whose ports mirror the client's: for a client at 40000 connected to 9000, local
// 9000 and remote 40000. The client's own row has them the other way round and is passed over. The
// socket's inode then leads to the descriptor in `pid`. Only ports are compared, not addresses.
int server_descriptor(pid_t pid, const suite::Connection& client) {
    for (const suite::TcpSocket& t : suite::tcp_sockets()) {
        if (t.remote_port != client.local_port() || t.local_port != client.remote_port()) continue;
        const auto held = suite::socket_descriptors(pid);
        auto found = held.find(t.inode);
        // The system can list a connection before the program has accepted it; no descriptor holds
        // it then, which is why exchange asks again and again.
        return found == held.end() ? -1 : found->second;
    }
    return -1;
}

std::string exchange(const Server& s, pid_t pid, suite::Connection& client, std::string_view text,
                     suite::Millis limit, const std::function<bool()>& hopeless) {
    using namespace std::chrono_literals;
    // An empty std::function throws when called, so it is tested first; without one the exchange
    // gives up only at its deadline.
    const auto given_up = [&] { return hopeless && hopeless(); };
    std::string expected(text);
    switch (s.wire) {
        case chaos::Wire::none:
            return s.name + " serves nothing";
        case chaos::Wire::echo_text:
            break;
        case chaos::Wire::echo_block:
            expected = suite::padded(text, 1024);
            break;
        case chaos::Wire::chat_line:
        case chaos::Wire::chat_frame: {
            // Its name holds the descriptor the server accepted it on: once it has.
            int fd = -1;
            // If the descriptor never shows, fd stays -1 and goes into the expected text so; the
            // exchange still runs, and its message shows what did come.
            suite::eventually([&] { return (fd = server_descriptor(pid, client)) >= 0 || given_up(); },
                              limit);
            if (s.wire == chaos::Wire::chat_line) {
                // On descriptor 5, "v1\n" must come back as "user name (5) v1\n".
                expected = "user name (" + std::to_string(fd) + ") " + expected;
            } else {
                expected = suite::padded("user(" + std::to_string(fd) + ") " + expected, 1048);
            }
            break;
        }
    }
    if (!client.send(text)) return "the send failed";
    // A chat client gets the other clients' messages too: its own must come whole among them.
    const bool chat = s.wire == chaos::Wire::chat_line || s.wire == chaos::Wire::chat_frame;
    std::string got;
    bool ended = false;
    // The time starts after the send, so on a chat wire `limit` may be spent twice: once on
    // finding the descriptor and once on the answer.
    const auto deadline = suite::Clock::now() + limit;
    // Read in slices, so that a hopeless exchange is seen between them; a
    // chat client takes what has come, since its own line may end it.
    const suite::Millis slice = hopeless ? suite::Millis(100ms) : limit;
    while (got.find(expected) == std::string::npos && !ended && suite::Clock::now() < deadline) {
        // An echo is asked only for the bytes still missing, so anything beyond them is left for
        // the next exchange. The break on a full length below keeps this subtraction from going
        // under zero when the bytes are wrong.
        const size_t want = chat ? expected.size() : expected.size() - got.size();
        const auto wait =
            std::min(slice, std::chrono::duration_cast<suite::Millis>(deadline - suite::Clock::now()));
        const suite::Received r = chat ? client.read_some(want, wait) : client.read_up_to(want, wait);
        got += r.data;
        ended = r.eof;
        if (!chat && got.size() >= expected.size()) break;
        // The caller is asked only after a slice that brought nothing, so an answer still coming
        // in is read on.
        if (r.data.empty() && !ended && given_up()) break;
    }
    // An echo must match byte for byte, while a chat answer need only hold the expected line
    // somewhere.
    if (chat ? got.find(expected) != std::string::npos : got == expected) return "";
    auto shown = [](const std::string& bytes) { return suite::escape(bytes.substr(0, 80)); };
    return "sent \"" + suite::escape(text) + "\", expected \"" + shown(expected) + "\", got \"" + shown(got) +
           "\"" + (ended ? " and the end" : "");
}

// The end of the connection gives -1 as well as a byte does: either cuts the wait short, and the
// ticks would then cover less than `window`.
long ticks_while_nothing_comes(pid_t pid, suite::Connection& client, suite::Millis window) {
    const long before = suite::cpu_ticks(pid);
    const suite::Received got = client.read_some(1, window);
    const long after = suite::cpu_ticks(pid);
    return got.data.empty() && !got.eof ? after - before : -1;
}

long idle_ticks_per_second() {
    // At 100 ticks a second this is 20.
    return sysconf(_SC_CLK_TCK) / 5;
}

namespace {

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    // Without this return, a blank string would reach substr with npos as its start, which throws.
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Only a lone dash stands for the default; an empty field stays empty, and the callers that allow
// no empty value report it.
std::string or_default(const std::string& field, const std::string& otherwise) {
    return field == "-" ? otherwise : field;
}

// A field in double quotes, as it is between them: a text whose spaces at
// either end count.
std::string unquoted(const std::string& field) {
    // The size test keeps out a single quote mark, which is both front and back and would make
    // size() - 2 wrap round.
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"') return field.substr(1, field.size() - 2);
    return field;
}

struct FaultTables {
    std::vector<FaultCase> cases;
    std::vector<std::string> problems;
};

// Reads one program's table; a program without one has no cases here.
void read_fault_table(const suite::ProgramEntry& e, FaultTables& into) {
    const std::string path = std::string(SUITE_SOURCE_DIR) + "/tests/" + e.folder + "/" + e.name + ".faults";
    std::ifstream file(path);
    if (!file) return;
    const std::map<std::string, Then> thens = {{"ends", Then::ends},
                                               {"waits", Then::waits},
                                               {"serves", Then::serves},
                                               {"serves_all", Then::serves_all},
                                               {"goes_on", Then::goes_on}};
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        // Blank lines and comments count too, so that a problem names the line as an editor shows
        // it.
        ++number;
        if (trimmed(line).empty() || trimmed(line)[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        // Every bar splits, inside quotes too, so no field can hold one. Trimming comes before
        // unquoted, which is how quotes keep the spaces inside them.
        for (std::string field; std::getline(fields, field, '|');) f.push_back(trimmed(field));
        if (f.size() == 6) f.push_back("");  // nothing said, and nothing after the last bar
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (f.size() < 7 || f.size() > 9) {
            into.problems.push_back(where + "not 7 to 9 columns: " + line);
            continue;
        }
        // Columns left out at the end become dashes, so f[7] and f[8] exist below and fall to
        // their defaults.
        f.resize(9, "-");
        FaultCase c;
        c.program = e.name;
        c.call = f[0];
        c.error = f[1];
        c.lasting = f[2] == "lasting";
        // No or_default here: a dash in this column is text that the program must print.
        c.says = unquoted(f[6]);
        c.page = or_default(f[7], "");
        c.preload = or_default(f[8], "");
        if (f[2] != "lasting" && f[2] != "-") into.problems.push_back(where + "lasting is `lasting` or -: " + f[2]);
        const auto then = thens.find(f[3]);
        if (then == thens.end()) {
            // The row is reported but still becomes a case, with the default outcome,
            // Then::serves; a bad `lasting` or stream also leaves its row in.
            into.problems.push_back(where + "no such outcome: " + f[3]);
        } else {
            c.then = then->second;
        }
        const std::string stream = or_default(f[4], "errors");
        if (stream != "errors" && stream != "output")
            into.problems.push_back(where + "the stream is errors or output: " + stream);
        c.stream = stream == "output" ? suite::Stream::output : suite::Stream::errors;
        const std::string status = or_default(f[5], "1");
        // Digits only, so "-1" or "1x" is reported and its row dropped before std::stoi sees it.
        if (status.empty() || status.find_first_not_of("0123456789") != std::string::npos) {
            into.problems.push_back(where + "the status is a number: " + status);
            continue;
        }
        c.status = std::stoi(status);
        into.cases.push_back(c);
    }
}

const FaultTables& fault_tables() {
    // Filled on the first call and not changed after, so the references the accessors return hold
    // until the program's statics are destroyed.
    static const FaultTables tables = [] {
        FaultTables t;
        for (const suite::ProgramEntry& e : suite::registry()) read_fault_table(e, t);
        return t;
    }();
    return tables;
}

}  // namespace

namespace {

struct PrintsFiles {
    std::map<std::string, Prints> of;
    std::vector<std::string> problems;
};

const PrintsFiles& prints_files() {
    static const PrintsFiles files = [] {
        PrintsFiles f;
        std::set<std::string> servers;
        for (const suite::ProgramEntry& e : suite::registry()) {
            if (e.serves()) servers.insert(e.name);
            const std::string path = std::string(SUITE_SOURCE_DIR) + "/tests/" + e.folder + "/" + e.name + ".prints";
            std::ifstream file(path);
            if (!file) continue;
            // The file is still read after this, so its bad lines are reported too.
            if (!e.serves()) f.problems.push_back(path + ": " + e.name + " serves no clients");
            Prints& p = f.of[e.name];
            int number = 0;
            for (std::string line; std::getline(file, line);) {
                ++number;
                if (trimmed(line).empty() || trimmed(line)[0] == '#') continue;
                const std::string where = path + ":" + std::to_string(number) + ": ";
                // Only the first bar splits, so unlike a field of a .faults row the text here may
                // hold bars.
                const size_t bar = line.find('|');
                const std::string stream = trimmed(line.substr(0, bar));
                const std::string text = bar == std::string::npos ? "" : unquoted(trimmed(line.substr(bar + 1)));
                if (bar == std::string::npos || text.empty()) {
                    f.problems.push_back(where + "not `stream | text`: " + line);
                } else if (stream == "errors") {
                    p.errors.push_back(text);
                } else if (stream == "output" && text == "*") {
                    // The quotes are already gone, so a quoted star means the same as a bare one.
                    p.logs_output = true;
                } else if (stream == "output") {
                    p.output.push_back(text);
                } else if (stream == "unavailable") {
                    // A later line of this kind replaces an earlier one, where errors and output
                    // gather theirs.
                    p.unavailable = text;
                } else {
                    f.problems.push_back(where + "the stream is errors, output or unavailable: " + stream);
                }
            }
        }
        return f;
    }();
    return files;
}

}  // namespace

// A program without a file gets an empty Prints, which allows it no output; so does one whose file
// holds only comments.
Prints program_prints(const std::string& name) {
    const auto p = prints_files().of.find(name);
    return p == prints_files().of.end() ? Prints{} : p->second;
}

const std::vector<std::string>& program_prints_problems() {
    return prints_files().problems;
}

const std::vector<FaultCase>& program_fault_cases() {
    return fault_tables().cases;
}

const std::vector<std::string>& program_fault_problems() {
    return fault_tables().problems;
}

}  // namespace faults
