// Every test process runs in a network namespace of its own, so tests run in
// parallel, several servers can each use port 3600, and a server that the
// user already runs on the machine never gets in the way.
#pragma once

#include <string>
#include <vector>

namespace suite {

// Enters a private network namespace with only `lo`, up. Called once by the
// tests' main before anything else; returns false (and says why on standard
// error) where the system allows no namespace.
bool isolate_network();
bool isolated();

// Gives the calling thread a network namespace of its own, with only `lo`,
// up. A namespace belongs to the thread that made it: the sockets this
// thread opens from now on, the processes it starts and the threads it
// starts are in it, and the process's other threads are not. Needs
// privilege, or the user namespace that isolate_network entered; false with
// errno where it cannot.
bool isolate_thread_network();

// Brings `lo` of the current network namespace up; false with errno on failure.
bool bring_loopback_up();

// Creates the veth pair `name` and `peer` in the current network namespace
// (both up, unless `up` is false), with `ip`. The only IPv6 address is the
// link-local `address` on `name`, if given, added without duplicate
// detection. Throws with what `ip` said when it cannot.
void add_veth(const std::string& name, const std::string& peer, const std::string& address = "",
              bool up = true);
// Removes the interface (and a veth pair with it); false when `ip` fails.
bool remove_link(const std::string& name);
// The indexes of the interfaces other than lo, in if_nameindex order.
std::vector<unsigned> interfaces_but_lo();

// A clear message when something else already listens on the port (only
// possible without a private namespace), or "" when the port is free.
std::string port_in_use(int port);

}  // namespace suite
