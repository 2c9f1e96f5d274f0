// The system calls that the suite's programs make and the suite knows, one
// entry per call name as strace and the kernel name it: its family, whether
// it waits, whether it is one of the calls a program's model is made of,
// which argument moves bytes in which direction, and how its line reads for
// a learner. The tests, the tour and the benchmark all ask this table; a
// call the suite meets anew is one entry here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace suite::calls {

enum class Family { network, signals, poll_epoll, select, io_uring, futex, processes, time, files };

// How the bytes a call moves lie in its argument: a string ("…"), a list of
// pieces ([{iov_base="…", iov_len=N}, …]), or a message whose pieces are
// its msg_iov ({msg_name=…, msg_iov=[…], …}).
enum class Bytes { none, buffer, pieces, message };

// Which way the bytes go: into the program (it reads) or out of it (it writes).
enum class Way { none, in, out };

// The form of the call's line in --syscalls, each named by what it shows.
enum class Reading {
    arguments,      // its arguments as strace shows them, long ones cut
    received,       // the descriptor and the bytes that came, or the end of the stream
    sent,           // the descriptor and the bytes that went
    accepted,       // the new descriptor and whom it is from
    address,        // the descriptor and the address given
    own_address,    // the descriptor and the address it returned
    socket,         // the family and the type
    option,         // the level, the option and its value
    control,        // fcntl's command and value, and the flags it returned
    signal_mask,    // how, and the set in signal names
    signal_action,  // the signal and its handler
    signal_wait,    // the set, and the signal taken with who sent it
    epoll_control,  // the instance, the operation, the descriptor and its events
    poll,           // the records asked for, and those ready
    epoll_wait,     // the instance, and the descriptors ready with their events
    ring_setup,     // the ring's size and flags
    ring_enter,     // how many entries to submit and to wait for, and how many it submitted
    made,           // the process or thread made, by who it is
    exit_process,   // the status, and that the process ends
    exit_thread,    // the status, and that the thread ends
    exec,           // the program started
    futex,          // what the futex word stands for, and what was done on it
    sleep,          // how long, from its first argument
    clock_sleep,    // how long, from its third argument
};

struct Call {
    std::string_view name;
    Family family;
    bool model = false;       // one of the calls a program's model is made of
    bool waits = false;       // it waits for something to happen (futex: when its operation is a wait)
    bool next_event = false;  // a program sleeps in it for its next event, of whatever kind
    Reading reading = Reading::arguments;
    int bytes_arg = -1;  // the argument that holds the bytes it moves, or -1
    Bytes bytes = Bytes::none;
    Way way = Way::none;
    bool netlink = false;  // it may carry netlink messages, said in words
    // Its number (SYS_*) where the harness knows the call by the number in
    // /proc/PID/syscall: the calls of `next_event`; else -1.
    long number = -1;
    // The calls of the C library it carries, as a program's source names
    // them, by spaces: accept4 carries accept(), clone fork() and
    // pthread_create() ("thread"); "" where it is its own.
    std::string_view carries = "";
};

// The entry of the call named `name`, or null when the suite knows no such call.
const Call* find(std::string_view name);
// The entry whose number is `number`, or null.
const Call* find(long number);

// The system calls that carry the C library's call `call` ("accept",
// "thread", "sleep"), as the C library and the sanitizers' interceptors
// make them: its own entry where it has one, and those that carry it.
std::vector<std::string> carrying(std::string_view call);

// Shorthands of the entries' answers; false for a call not in the table.
bool model(std::string_view name);
bool waits(std::string_view name);
bool reads(std::string_view name);   // it moves bytes into the program
bool writes(std::string_view name);  // it moves bytes out of it

}  // namespace suite::calls
