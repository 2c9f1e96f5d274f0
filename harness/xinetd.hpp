// Configurations for xinetd, the super-server, made from the service entry
// that the suite ships beside the program it starts (<folder>/<name>.xinetd
// of the registry's super-server program), so that the tests, the tour and
// the benchmark run that program as an installed system would.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "process.hpp"

namespace suite {

// "key = value" settings of an xinetd block, in order.
using XinetdSettings = std::vector<std::pair<std::string, std::string>>;

// The shipped entry, as the build found it.
std::string shipped_xinetd_entry();

struct XinetdConfig {
    std::string log;          // the file xinetd logs to (log_type = FILE)
    XinetdSettings defaults;  // more settings of the defaults block, after log_type
    std::string service;  // the service's name; empty keeps the shipped entry's
    // Changes to the shipped entry: each replaces the value of the entry's
    // setting of that key, or is added at its end when the entry has none;
    // an empty value removes the key. {"server", PATH}, {"user", NAME} and
    // {"port", N} are the usual ones; the benchmark's stock services add
    // {"type", "INTERNAL UNLISTED"} and {"id", "echo-stream"} and remove "server".
    XinetdSettings settings;
};

// The whole configuration for xinetd -f: the defaults block, then the
// shipped entry with the changes, named `service`.
std::string xinetd_config(const XinetdConfig& config);

// xinetd started as root sets each service's groups, then its user, before
// it starts the service. In a user namespace made without privilege, where
// an ordinary user's tests and tour are root, no process may set groups, and
// each child would exit before the service starts. There xinetd starts in a
// user namespace of its own in which it is that ordinary user again: not
// super-user, it sets no groups and runs each service as the user it is.

// The value for `user` that runs a service as the user who runs the tests
// or the tour (root, as root), by the name xinetd knows that user by.
std::string xinetd_user();
// The options for starting xinetd here: these, or these with `as_user`
// where this process is root only in a user namespace made without privilege.
Options xinetd_options(Options options);

// The value of the first "key = value" (or "key=value") line of a service
// file (xinetd entry or systemd unit), or "" when it has none.
std::string setting(const std::string& text, const std::string& key);
// The text with the value of every such `key` line replaced, written with
// `equals` between key and value (" = " for xinetd, "=" for systemd).
std::string with_setting(const std::string& text, const std::string& key, const std::string& value,
                         const std::string& equals);

}  // namespace suite
