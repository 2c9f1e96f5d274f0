// The fault library's hooks that change a call instead of failing it, on a
// stand-in program that makes each call once and says what it did: as it is,
// and with the library's setting, in every build (the sanitizers intercept
// the same calls).
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faults.hpp"
#include "process.hpp"

namespace {

using suite::Exit;

// One row is run twice with the same arguments, and each run has its own expected output and exit,
// because a hook may alter either: the detach row changes only the text and exits 0 both times,
// while the send rows end in a signal.
struct HookCase {
    std::string name;
    std::vector<std::string> args;
    std::string setting;
    std::string as_it_is;  // its line without the setting, and its exit
    Exit as_it_is_exit;
    // Empty in the two send rows, where the signal ends the program before it prints its line.
    std::string changed;  // with it
    Exit changed_exit;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HookCase; without it a failure would print the row as raw bytes.
void PrintTo(const HookCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultHook : public testing::TestWithParam<HookCase> {};

TEST_P(FaultHook, ChangesTheCallOnlyWhenAskedInEveryBuild) {
    const HookCase& c = GetParam();
    // The plain run comes first, and a failed ASSERT there leaves the test before the run with the
    // setting.
    for (bool with : {false, true}) {
        SCOPED_TRACE(with ? "with " + c.setting : "without a setting");
        suite::Options options = suite::arguments(c.args);
        // The plain run also goes through with_faults, with an empty list, so the setting is the
        // only difference between the two.
        options = with ? suite::with_faults({c.setting}, options) : suite::with_faults({}, options);
        suite::Process probe = suite::Process::start_path(PROBE, options);
        const auto exit = probe.wait_exit();
        // This must precede the lines below, which dereference the optional.
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(*exit, with ? c.changed_exit : c.as_it_is_exit) << exit->describe();
        EXPECT_EQ(probe.output(), with ? c.changed : c.as_it_is);
    }
}

// The descriptor in a row's arguments and in its setting must agree, as 9 does in both. Row names
// become test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Hooks, FaultHook,
    testing::Values(
        HookCase{"SendWithoutNosignalRaisesSigpipe", {"send-nosignal"}, "FAULT_SEND_WITHOUT=MSG_NOSIGNAL",
                 "send: -1, Broken pipe\n", suite::exited(0), "", suite::killed_by(SIGPIPE)},
        HookCase{"SendWithoutDontwaitBlocksOnAFullSocket", {"send-dontwait"}, "FAULT_SEND_WITHOUT=MSG_DONTWAIT",
                 "send: the socket is full, Resource temporarily unavailable\n", suite::exited(0), "",
                 suite::killed_by(SIGALRM)},
        HookCase{"DetachThatDetachesNothing", {"detach"}, "FAULT_PTHREAD_DETACH_NOOP=1",
                 "pthread_detach: 0, the thread is detached\n", suite::exited(0),
                 "pthread_detach: 0, the thread is joinable\n", suite::exited(0)},
        HookCase{"CloseSkippedOnceInTheChildOnly", {"child-close", "9"}, "FAULT_CHILD_CLOSE_SKIP_FD=9",
                 "child: 9 closed after one close, closed after two\nparent: 9 closed after one close\n",
                 suite::exited(0),
                 "child: 9 open after one close, closed after two\nparent: 9 closed after one close\n",
                 suite::exited(0)},
        HookCase{"SigprocmaskThatLeavesOneSignalUnblocked", {"sigprocmask"},
                 "FAULT_SIGPROCMASK_UNBLOCKED=" + std::to_string(SIGIO), "blocked: SIGIO yes, SIGUSR1 yes\n",
                 suite::exited(0), "blocked: SIGIO no, SIGUSR1 yes\n", suite::exited(0)},
        HookCase{"EpollDeleteThatLeavesTheDescriptorIn", {"epoll-del", "9"}, "FAULT_EPOLL_CTL_DEL_SKIP_FD=9",
                 "delete: 0; add again: added\n", suite::exited(0), "delete: 0; add again: File exists\n",
                 suite::exited(0)}),
    [](const testing::TestParamInfo<HookCase>& info) { return info.param.name; });

}  // namespace
