// The support library's own promises, checked with the system's shell.
#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include "files.hpp"
#include "isolation.hpp"
#include "net.hpp"
#include "proc.hpp"
#include "process.hpp"
#include "xinetd.hpp"

namespace {

using namespace std::chrono_literals;

using suite::Options;
using suite::Process;

// Runs the script with sh -c and hands back the running process. The options come by value, and
// any args the caller set are replaced; input, limits and user are kept.
Process shell(const std::string& script, Options options = {}) {
    options.args = {"-c", script};
    return Process::start_path("/bin/sh", options);
}

TEST(Support, StandardStreamsAreATerminalAPipeAndNothingElseIsOpen) {
    // The script reports on its own streams: tty only if descriptor 1 is a terminal, pipe only if
    // 2 is not. tr joins the listing into one line so it can be matched as a single string.
    Process p = shell("test -t 1 && echo tty; test -t 2 || echo pipe >&2; ls /proc/self/fd | tr '\\n' ' '");
    EXPECT_EQ(p.wait_exit(), suite::exited(0));
    EXPECT_TRUE(p.wait_output("tty\n"));
    EXPECT_EQ(p.errors(), "pipe\n");
    EXPECT_NE(p.output().find("0 1 2 3 "), std::string::npos) << p.output();  // 3 is ls's own directory
    // A descriptor leaked into the shell would take a number of its own, for example 3, and push
    // ls's directory to 4.
    EXPECT_EQ(p.output().find(" 4 "), std::string::npos) << p.output();
}

TEST(Support, SignalsStartAtDefaultAndUnblockedWhateverTheTestHas) {
    // A blocked mask and an ignored signal both survive fork and exec, so without a reset at the
    // start the shell would show SIGUSR1 in SigBlk and SIGUSR2 in SigIgn.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    std::signal(SIGUSR2, SIG_IGN);
    Process p = shell("grep -E '^Sig(Blk|Ign)' /proc/self/status");
    EXPECT_EQ(p.wait_exit(), suite::exited(0));
    EXPECT_TRUE(p.wait_output("SigBlk:\t0000000000000000"));
    EXPECT_TRUE(p.wait_output("SigIgn:\t0000000000000000")) << p.output();
    // Mask and disposition belong to the test process, so they are put back for the tests that run
    // after this one.
    pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    std::signal(SIGUSR2, SIG_DFL);
}

TEST(Support, InputLimitsExitAndSignals) {
    Options o;
    o.input = Options::Input::pipe;
    o.limits = {{RLIMIT_NOFILE, 7}};
    Process p = shell("ulimit -n; read line; echo \"got $line\"; exit 3", o);
    p.write_input("hello\n");
    EXPECT_TRUE(p.wait_output("7\ngot hello\n"));
    EXPECT_EQ(p.wait_exit(), suite::exited(3));

    // exec puts sleep in the shell's place under the same pid, so the process waited for is the
    // one SIGINT kills.
    Process sleeper = shell("echo ready; exec sleep 100");
    ASSERT_TRUE(sleeper.wait_output("ready"));
    sleeper.terminal_interrupt();
    EXPECT_EQ(sleeper.wait_exit(), suite::killed_by(SIGINT));
}

TEST(Support, WhatTheProgramStartsOutlivesItAsUnderAShell) {
    Process p = shell("sleep 100 & echo $!");
    EXPECT_EQ(p.wait_exit(), suite::exited(0));
    pid_t orphan = std::atoi(p.output().c_str());
    // atoi gives 0 when no number was printed, and kill with pid 0 would signal the test's own
    // process group.
    ASSERT_GT(orphan, 0) << p.output();
    // Signal 0 only asks whether the pid exists. Survival is an absence of change, so a passing
    // run waits out the full 300 ms.
    EXPECT_FALSE(suite::eventually([&] { return kill(orphan, 0) != 0; }, 300ms)) << "the orphan was hung up";
    kill(orphan, SIGKILL);
}

TEST(Support, NetworkIsPrivateWithLoopbackUp) {
    ASSERT_TRUE(suite::isolated());
    EXPECT_FALSE(suite::is_listening(suite::chat_port));
    Options o;
    // /dev/tcp is a path that bash itself turns into a connection, so this starts bash directly
    // instead of going through shell().
    o.args = {"-c", "exec 3<>/dev/tcp/127.0.0.1/1 || echo refused"};
    Process p = Process::start_path("/bin/bash", o);
    EXPECT_TRUE(p.wait_output("refused"));
    EXPECT_EQ(p.wait_exit(), suite::exited(0));
}

TEST(Support, ProcessTreeHoldsEveryDescendantWithItsFacts) {
    // Each wait keeps its shell alive: the one in parentheses remains as parent of the grandchild,
    // and the outer one stays the root of the tree.
    Process p = shell("sleep 100 & sleep 100 & (sleep 100 & wait) & echo started; wait");
    ASSERT_TRUE(p.wait_output("started"));
    std::vector<pid_t> tree;
    // The shell, its three children and the grandchild.
    ASSERT_TRUE(suite::eventually([&] { return (tree = suite::process_tree(p.pid())).size() == 5; }));
    EXPECT_EQ(tree.front(), p.pid());
    EXPECT_EQ(suite::tree_threads(p.pid()), 5);
    EXPECT_EQ(suite::tree_cpu_ticks(p.pid()).size(), 5U);
    // Every process inherits the three standard descriptors, so 15 is the least; a shell may hold
    // more of its own.
    EXPECT_GE(suite::tree_descriptors(p.pid()), 5 * 3);
    EXPECT_GT(suite::tree_memory_kib(p.pid()), 0);
    EXPECT_EQ(suite::descriptor_kind(p.pid(), 0), "/dev/null");
    EXPECT_EQ(suite::descriptor_kind(p.pid(), 1), "terminal");
    EXPECT_EQ(suite::descriptor_kind(p.pid(), 2), "pipe");
    EXPECT_EQ(suite::descriptor_kind(p.pid(), 3), "");
    EXPECT_EQ(suite::descriptor_table(p.pid()), "0 /dev/null, 1 terminal, 2 pipe");
    // The sleeps would outlive the shell, so they are killed by pid from the snapshot. With its
    // children gone, the shell's wait returns.
    for (pid_t pid : tree)
        if (pid != p.pid()) kill(pid, SIGKILL);
}

TEST(Support, NumericAddressesOfBothFamilies) {
    auto v4 = suite::parse_address("127.0.0.1", 3600);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->family(), AF_INET);
    EXPECT_EQ(v4->length, sizeof(sockaddr_in));
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(v4->get())->sin_port), 3600);
    EXPECT_EQ(v4->text, "127.0.0.1:3600");
    auto v6 = suite::parse_address("::1", 4100);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->family(), AF_INET6);
    EXPECT_EQ(v6->length, sizeof(sockaddr_in6));
    EXPECT_EQ(v6->text, "[::1]:4100");
    // Only numeric text is accepted; a host name is not looked up, and an empty string is no
    // address either.
    EXPECT_FALSE(suite::parse_address("localhost", 1));
    EXPECT_FALSE(suite::parse_address("", 1));
}

TEST(Support, ToolsAreFoundOnThePathAndInTheSystemFolders) {
    EXPECT_NE(suite::find_tool("sh"), "");
    EXPECT_EQ(suite::find_tool("no-such-tool-here"), "");
    // The sbin folders are searched even when PATH lacks them.
    if (access("/usr/sbin/ip", X_OK) == 0 || access("/sbin/ip", X_OK) == 0) {
        const char* saved = std::getenv("PATH");
        // Copied before setenv, which may invalidate the pointer getenv returned.
        const std::string old = saved ? saved : "";
        setenv("PATH", "/nowhere", 1);
        EXPECT_NE(suite::find_tool("ip"), "");
        setenv("PATH", old.c_str(), 1);
    }
}

TEST(Support, VethPairsAreMadeInThePrivateNamespace) {
    ASSERT_TRUE(suite::isolated());
    EXPECT_TRUE(suite::interfaces_but_lo().empty());
    suite::add_veth("test0", "test1", "fe80::1");
    EXPECT_EQ(suite::interfaces_but_lo().size(), 2U);
    // The two ends of a veth pair live and die together, so removing test0 takes test1 with it.
    EXPECT_TRUE(suite::remove_link("test0"));
    EXPECT_TRUE(suite::interfaces_but_lo().empty());
}

TEST(Support, XinetdConfigurationIsTheShippedEntryWithChanges) {
    const std::string shipped = suite::shipped_xinetd_entry();
    EXPECT_EQ(shipped, suite::read_file(std::string(SUITE_SOURCE_DIR) + "/echo/porter.xinetd"));
    EXPECT_EQ(suite::setting(shipped, "user"), "nobody");
    suite::XinetdConfig c;
    c.log = "/tmp/x.log";
    c.defaults = {{"instances", "UNLIMITED"}};
    c.service = "echo";
    c.settings = {{"server", ""}, {"type", "INTERNAL UNLISTED"}, {"port", "7000"}, {"id", "echo-stream"},
                  {"env", "A=1"}};
    const std::string text = suite::xinetd_config(c);
    // rfind from position 0 can match only at the very start, so this checks that the text begins
    // with the defaults block.
    EXPECT_EQ(text.rfind("defaults\n{\n    log_type = FILE /tmp/x.log\n    instances = UNLIMITED\n}\n", 0), 0U)
        << text;
    EXPECT_NE(text.find("\nservice echo\n{\n"), std::string::npos) << text;
    EXPECT_EQ(suite::setting(text, "server"), "");
    EXPECT_EQ(suite::setting(text, "type"), "INTERNAL UNLISTED");
    EXPECT_EQ(suite::setting(text, "port"), "7000");
    EXPECT_EQ(suite::setting(text, "id"), "echo-stream");
    // The settings above do not name user, so this value comes from the shipped entry.
    EXPECT_EQ(suite::setting(text, "user"), "nobody");
    EXPECT_NE(text.find("    env = A=1\n}\n"), std::string::npos) << text;
    EXPECT_EQ(suite::with_setting("a = 1\nb=2\n", "b", "3", "="), "a = 1\nb=3\n");
}

// What xinetd needs where the tests are root only in a user namespace made
// without privilege: a user it can be that is not root.
TEST(Support, ProgramStartedAsAUserIsThatUserInANamespaceOfItsOwnAndTheTestsUserOutside) {
    Options o;
    o.as_user = {4321, 4322};
    o.input = Options::Input::pipe;
    // setgroups reads deny because an unprivileged process must give that call up before it may
    // write a group map. The final cat keeps the pid alive, waiting for input, while its status is
    // read from outside.
    Process p = shell("id -u; id -g; cat /proc/self/setgroups; exec cat", o);
    EXPECT_TRUE(p.wait_output("4321\n4322\ndeny\n")) << p.output() << p.errors();
    const std::string uids = suite::status_field(p.pid(), "Uid");  // real, effective, ... as seen here
    // stoul stops at the first blank, so only the real uid is compared.
    EXPECT_EQ(std::stoul(uids), geteuid()) << uids;
    p.close_input();
    EXPECT_EQ(p.wait_exit(), suite::exited(0));
}

TEST(Support, CommandThatOutlivesItsDeadlineIsKilledWithWhatItStarted) {
    std::string output;
    const auto began = suite::Clock::now();
    // The shell and both sleeps would last 100 seconds. A command killed at its deadline gives 128
    // + 9 = 137, as a shell reports it.
    EXPECT_EQ(suite::run_command({"sh", "-c", "echo begun; sleep 100 & sleep 100"}, &output, 300ms),
              128 + SIGKILL);
    EXPECT_LT(suite::Clock::now() - began, 10s);
    EXPECT_EQ(output.rfind("begun\n", 0), 0U) << output;
    EXPECT_EQ(suite::run_command({"sh", "-c", "exit 3"}), 3);
}

// With the test's own descriptors limited, each step of a start fails in
// turn: the pty, each pipe, the pidfd. Whichever it is, nothing stays open.
TEST(Support, StartThatFailsLeavesNoDescriptorOpen) {
    const std::vector<int> before = suite::descriptors(getpid());
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // The numbers the next descriptors get: a limit at the n-th leaves room for n.
    std::vector<int> free_numbers;
    // Collects 13 unused numbers. If 0, 1, 2 and 5 are open, the list starts 3, 4, 6: a limit of 3
    // leaves no room, and a limit of 6 leaves room for two.
    for (int fd = 0; free_numbers.size() <= 12; ++fd)
        if (std::find(before.begin(), before.end(), fd) == before.end()) free_numbers.push_back(fd);
    int failures = 0;
    for (size_t room = 0; room < free_numbers.size(); ++room) {
        // Only the soft limit is lowered. The hard one stays as it was, so the old value can be
        // restored without privilege.
        rlimit few = old;
        few.rlim_cur = static_cast<rlim_t>(free_numbers[room]);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
        try {
            Options o;
            o.input = Options::Input::pipe;
            Process p = shell("exit 0", o);
            p.wait_exit();
        } catch (const std::runtime_error&) {
            ++failures;
        }
        // Restored before the comparison, and on both paths, so that the check itself does not run
        // short of descriptors.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
        EXPECT_EQ(suite::descriptors(getpid()), before) << "with room for " << room << " more";
    }
    // Proves that the low limits really made some starts fail; otherwise the comparisons would say
    // nothing about failed starts.
    EXPECT_GT(failures, 0);
    EXPECT_TRUE(suite::children(getpid()).empty());
}

}  // namespace
