// A soak: about forty hostile clients at once against one server, each
// taking random actions from a table (resets with data in flight, floods that
// are never read, half-closes, idle connections, bursts of connections up to
// the server's descriptor limit, reads of exactly 1023, 1024 and 1025 bytes),
// and among them checked clients whose every byte is compared with what the
// server's wire format allows. Then the facts that the server must come back
// to: its descriptors, threads and children, its memory, one more client.
//
// The seed and the duration come from the environment, so that a failure can
// be run again and a long run asked for:
//   SUITE_SOAK_SECONDS  how long the hostile clients go on (default: a few seconds)
//   SUITE_SOAK_SEED     the seed of every client's choices (default: a new one, printed)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "process.hpp"
#include "registry.hpp"

namespace suite::chaos {

// What a server sends back, which is what a checked client expects: the
// wire its registry line declares.
using suite::Wire;

struct Target {
    std::string server;  // its name, for messages
    int port = 0;
    std::vector<std::string> hosts;  // the numeric addresses clients connect to, one chosen per connection
    Wire wire = Wire::echo_text;
    int burst = 64;              // connections that the burst action holds at once, at most
    // Serves one client at a time (or a pool's few, one a worker): hostile clients hold it only briefly.
    bool one_at_a_time = false;
    pid_t pid = 0;               // the server's process, watched for its peaks; 0: not watched
};

struct Settings {
    Millis duration{4000};
    std::uint64_t seed = 0;
    int hostile = 40;
    int checked = 4;
};
// The settings from SUITE_SOAK_SECONDS and SUITE_SOAK_SEED, `duration` and a
// fresh seed where they are not set.
Settings settings_from_environment(Millis duration);
// "seed N (SUITE_SOAK_SEED=N runs it again)", for a failure's message.
std::string replay(const Settings& settings);

// What one run did.
struct Figures {
    long connections = 0;                 // connections that were established
    long attempts = 0;                    // connection attempts
    long bytes_sent = 0;                  // by all clients
    long bytes_received = 0;              // by all clients
    std::map<std::string, long> actions;  // hostile actions taken, by name
    long checked_rounds = 0;              // exchanges of checked clients whose every byte was right
    long checked_bytes = 0;               // bytes those clients received and checked
    long cut = 0;              // checked messages cut or lost, or clients dropped, as the server allows
    long turned_away = 0;      // checked connections closed unanswered while the server was full
    long largest_burst = 0;    // connections one burst held at once
    int peak_descriptors = 0;  // the most the server held at once
    int peak_threads = 0;
    int peak_children = 0;
    std::string describe() const;
};

struct Outcome {
    Figures figures;
    // Each failure names the seed, the server and the actions that led to it.
    std::vector<std::string> failures;
};

// Turns SYN cookies off in the test's private network namespace (and does
// nothing outside one): with them, a handshake whose last ACK met a full
// backlog is remembered by no one, and a later segment of a client that has
// long gone can still make the kernel hand the server a connection that no
// peer will ever end. Without them a SYN that meets a full backlog is
// dropped, and the client sends it again. False when it cannot.
bool without_syn_cookies();

// Runs hostile and checked clients against the target until the duration
// has passed, and waits for all of them to finish and close.
Outcome run(const Target& target, const Settings& settings);

// One checked client on a quiet server, with nothing cut allowed: short
// texts, one of exactly 1024 bytes and one longer than a read. "" when every
// byte was right, or what went wrong.
std::string serve_one(const Target& target);

// What a server holds that must come back after the chaos.
struct Footprint {
    std::vector<int> descriptors;
    int threads = 0;
    std::vector<pid_t> children;
    long memory_kib = 0;
    std::string describe() const;
};
Footprint footprint(pid_t pid);

// Waits until the server holds the descriptors, threads and number of
// children it had `before`, none of them a zombie, and its memory is at most
// `memory_growth_kib` above; "" then, or what still differs at the deadline.
// In a ThreadSanitizer build one more thread is allowed: the runtime's own.
std::string settle(pid_t pid, const Footprint& before, long memory_growth_kib, Millis limit = patience(60s));

// The lines of `text` that begin with none of the allowed beginnings.
std::vector<std::string> unexpected_lines(const std::string& text, const std::vector<std::string>& allowed);

}  // namespace suite::chaos
