// Configurations for xinetd, the super-server, made from the service entry
// that the suite ships beside the program it starts (<folder>/<name>.xinetd
// of the registry's super-server program), so that the tests, the tour and
// the benchmark run that program as an installed system would.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

// The value of the first "key = value" (or "key=value") line of a service
// file (xinetd entry or systemd unit), or "" when it has none.
std::string setting(const std::string& text, const std::string& key);
// The text with the value of every such `key` line replaced, written with
// `equals` between key and value (" = " for xinetd, "=" for systemd).
std::string with_setting(const std::string& text, const std::string& key, const std::string& value,
                         const std::string& equals);

}  // namespace suite
