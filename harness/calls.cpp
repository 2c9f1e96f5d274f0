/*
 * Holds one constant table of system calls and answers lookups in it by linear search. Small
 * constexpr helpers build the entries, each filling in the fields that its kind of call has in
 * common, and two wrappers adjust a finished entry. The two forms of find return a pointer into
 * the table or null, and the four yes-or-no questions go through the search by name, so an unknown
 * call answers false. Nothing writes to the table after its construction, so the pointers stay
 * valid and no order of calls is needed.
 */
#include "calls.hpp"

#include <sys/syscall.h>

#include <algorithm>
#include <iterator>

namespace suite::calls {
namespace {

using F = Family;
using R = Reading;

// Reads and writes of bytes, by the form of their argument 1.
constexpr Call receives(std::string_view name, Family family, Bytes bytes, Reading reading = R::received) {
    // The values are positional and follow the order of Call's fields, so moving a field there
    // changes their meaning here. The two trues are model and waits; the false is next_event.
    return {name, family, true, true, false, reading, 1, bytes, Way::in};
}
constexpr Call sends(std::string_view name, Family family, Bytes bytes, Reading reading = R::sent) {
    // Differs from a receive in its second flag: a send is not marked as waiting.
    return {name, family, true, false, false, reading, 1, bytes, Way::out};
}
// A call of the model that moves no bytes.
constexpr Call of_model(std::string_view name, Family family, Reading reading = R::arguments, bool waits = false) {
    // The fields left out keep their defaults: bytes_arg -1, Way::none and number -1. Such a call
    // therefore answers false to both reads and writes, and cannot be found by number.
    return {name, family, true, waits, false, reading};
}
// A call in which a program waits for its next event.
constexpr Call event_wait(std::string_view name, Family family, Reading reading, long number) {
    // The middle values restate the defaults just to reach number, the field after netlink. It is
    // what lets find(long) return these entries.
    return {name, family, true, true, true, reading, -1, Bytes::none, Way::none, false, number};
}
// Takes and returns the entry by value, so wrappers nest: sendto goes through sends, with_netlink
// and carrying.
constexpr Call with_netlink(Call c) {
    c.netlink = true;
    return c;
}
constexpr Call carrying(Call c, std::string_view calls) {
    c.carries = calls;
    return c;
}

// Names are unique, so the first match is the sole one. The order of entries is also the order of
// the names that carrying returns.
const Call table[] = {
    // network
    of_model("socket", F::network, R::socket),
    of_model("bind", F::network, R::address),
    of_model("listen", F::network),
    of_model("accept", F::network, R::accepted, true),
    carrying(of_model("accept4", F::network, R::accepted, true), "accept"),
    of_model("connect", F::network, R::address, true),
    receives("recv", F::network, Bytes::buffer),
    receives("recvfrom", F::network, Bytes::buffer),
    with_netlink(receives("recvmsg", F::network, Bytes::message, R::arguments)),
    sends("send", F::network, Bytes::buffer),
    carrying(with_netlink(sends("sendto", F::network, Bytes::buffer)), "send"),
    with_netlink(sends("sendmsg", F::network, Bytes::message, R::arguments)),
    of_model("shutdown", F::network),
    of_model("setsockopt", F::network, R::option),
    of_model("getsockopt", F::network, R::option),
    of_model("getpeername", F::network, R::own_address),
    of_model("getsockname", F::network, R::own_address),
    // signals
    of_model("rt_sigprocmask", F::signals, R::signal_mask),
    of_model("rt_sigaction", F::signals, R::signal_action),
    carrying(event_wait("rt_sigtimedwait", F::signals, R::signal_wait, SYS_rt_sigtimedwait), "sigwaitinfo"),
    of_model("rt_sigsuspend", F::signals, R::arguments, true),
    of_model("kill", F::signals),
    of_model("tgkill", F::signals),
    // poll and epoll
    of_model("epoll_create", F::poll_epoll),
    of_model("epoll_create1", F::poll_epoll),
    of_model("epoll_ctl", F::poll_epoll, R::epoll_control),
    event_wait("epoll_wait", F::poll_epoll, R::epoll_wait, SYS_epoll_wait),
    carrying(event_wait("epoll_pwait", F::poll_epoll, R::epoll_wait, SYS_epoll_pwait), "epoll_wait"),
    carrying(event_wait("epoll_pwait2", F::poll_epoll, R::arguments, SYS_epoll_pwait2), "epoll_wait"),
    event_wait("poll", F::poll_epoll, R::poll, SYS_poll),
    carrying(event_wait("ppoll", F::poll_epoll, R::poll, SYS_ppoll), "poll"),
    // select
    event_wait("select", F::select, R::arguments, SYS_select),
    carrying(event_wait("pselect6", F::select, R::arguments, SYS_pselect6), "select"),
    // io_uring
    of_model("io_uring_setup", F::io_uring, R::ring_setup),
    event_wait("io_uring_enter", F::io_uring, R::ring_enter, SYS_io_uring_enter),
    of_model("io_uring_register", F::io_uring),
    // futex: it waits when its operation is a wait
    of_model("futex", F::futex, R::futex),
    // processes
    carrying(of_model("clone", F::processes, R::made), "fork thread"),
    carrying(of_model("clone3", F::processes, R::made), "thread"),
    of_model("fork", F::processes, R::made),
    of_model("vfork", F::processes, R::made),
    of_model("execve", F::processes, R::exec),
    of_model("exit", F::processes, R::exit_thread),
    of_model("exit_group", F::processes, R::exit_process),
    of_model("wait4", F::processes, R::arguments, true),
    of_model("waitid", F::processes, R::arguments, true),
    of_model("getpid", F::processes),
    of_model("prctl", F::processes),
    // time
    carrying(of_model("clock_nanosleep", F::time, R::clock_sleep, true), "sleep"),
    carrying(of_model("nanosleep", F::time, R::sleep, true), "sleep"),
    // files: descriptors of any kind
    receives("read", F::files, Bytes::buffer),
    receives("readv", F::files, Bytes::pieces, R::arguments),
    sends("write", F::files, Bytes::buffer),
    sends("writev", F::files, Bytes::pieces, R::arguments),
    of_model("close", F::files),
    of_model("fcntl", F::files, R::control),
    of_model("dup", F::files),
    of_model("dup2", F::files),
    of_model("dup3", F::files),
    {"open", F::files},
    {"openat", F::files},
};

}  // namespace

const Call* find(std::string_view name) {
    const auto at = std::find_if(std::begin(table), std::end(table), [&](const Call& c) { return c.name == name; });
    return at == std::end(table) ? nullptr : &*at;
}

const Call* find(long number) {
    // Entries without a number hold -1. Without this check, a search for -1 would return the first
    // of them, socket.
    if (number < 0) return nullptr;
    const auto at =
        std::find_if(std::begin(table), std::end(table), [&](const Call& c) { return c.number == number; });
    return at == std::end(table) ? nullptr : &*at;
}

std::vector<std::string> carrying(std::string_view call) {
    std::vector<std::string> names;
    for (const Call& c : table) {
        // A call's own entry counts even when its carries is empty: "accept" yields accept, then
        // accept4.
        bool carries = c.name == call;
        for (size_t at = 0; !carries && at < c.carries.size();) {
            // The last word has no space after it, so find gives npos and the minimum cuts it to
            // the length. In "fork thread", the words span 0 to 4 and 5 to 11.
            const size_t end = std::min(c.carries.find(' ', at), c.carries.size());
            // Compares whole words, so "wait" does not match "epoll_wait".
            carries = c.carries.substr(at, end - at) == call;
            // Steps over the space; after the last word this passes the length and ends the loop.
            at = end + 1;
        }
        if (carries) names.emplace_back(c.name);
    }
    return names;
}

bool model(std::string_view name) {
    const Call* c = find(name);
    return c && c->model;
}

bool waits(std::string_view name) {
    const Call* c = find(name);
    // For futex this is false, since its entry leaves waits unset: whether it waits depends on the
    // operation.
    return c && c->waits;
}

bool reads(std::string_view name) {
    const Call* c = find(name);
    return c && c->way == Way::in;
}

bool writes(std::string_view name) {
    const Call* c = find(name);
    return c && c->way == Way::out;
}

}  // namespace suite::calls
