// The suite's programs as programs.registry lists them, compiled into the
// harness so that the tour, the benchmark and the tests read one list.
#pragma once

#include <string>
#include <vector>

namespace suite {

// What a server sends back, which is what its clients expect: the registry's wire.
enum class Wire {
    none,        // "-": it serves nothing
    echo_text,   // "echo-text": the text of each read, with its own length
    echo_block,  // "echo-block": each read as one block of 1024 bytes: the bytes, then zeros
    chat_line,   // "chat-line": "user name (FD) TEXT" to every client; a full socket cuts or loses a message
    chat_frame,  // "chat-frame": "user(FD) TEXT" in a 1048-byte frame to every client; a client
                 // that cannot take a whole frame is dropped
};

// Whether a server of this kind is a pool of workers made once.
inline bool pool_kind(const std::string& kind) {
    return kind == "process-pool" || kind == "thread-pool";
}

struct ProgramEntry {
    std::string name;       // the program, its source <folder>/<name>.cpp, its page man/<name>.1
    std::string folder;     // its subsystem's folder
    std::string subsystem;  // what the programs of that folder have in common
    std::string start;      // port-3600, port-arg, super-server, client or no-args
    std::string libraries;  // linked beyond the C library: threads, uring, threads,uring, or "-"
    bool threads = false;   // libraries names threads: it starts threads of its own
    std::string clients;    // at-once, table-1024, pool, one, or "-" for none
    std::string kind;       // how it serves connections: thread-per-connection, process-per-connection,
                            // process-pool, thread-pool, readiness-loop, ring, busy-loop, one-at-a-time, "-"
    Wire wire = Wire::none;          // what it sends back
    std::vector<std::string> hosts;  // the numeric loopback addresses it is reached on, the
                                     // first the one a single client uses; none when it serves nothing
    std::string model;               // the model it shows, in one line

    std::string source() const { return folder + "/" + name + ".cpp"; }
    bool serves() const { return clients != "-"; }
    bool pool() const { return pool_kind(kind); }
};

// Every program, in the registry's order.
const std::vector<ProgramEntry>& registry();
// The entry of the program with this name, or nullptr.
const ProgramEntry* registry_entry(const std::string& name);

}  // namespace suite
