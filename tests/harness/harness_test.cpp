// The support library's own promises, checked with the system's shell.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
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

// What a running program does with a signal, as its status shows it: a
// shell that ignores one and traps another.
TEST(Support, SignalsIgnoredAndCaughtAreReadFromTheStatus) {
    Process p = shell("trap '' USR2; trap : USR1; echo ready; while :; do sleep 1; done");
    ASSERT_TRUE(p.wait_output("ready\n"));
    EXPECT_TRUE(suite::ignores_signal(p.pid(), SIGUSR2)) << suite::signal_status(p.pid());
    EXPECT_FALSE(suite::catches_signal(p.pid(), SIGUSR2)) << suite::signal_status(p.pid());
    EXPECT_TRUE(suite::catches_signal(p.pid(), SIGUSR1)) << suite::signal_status(p.pid());
    EXPECT_FALSE(suite::ignores_signal(p.pid(), SIGUSR1)) << suite::signal_status(p.pid());
    EXPECT_FALSE(suite::ignores_signal(p.pid(), SIGHUP) || suite::catches_signal(p.pid(), SIGHUP));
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

// Ended, or a zombie that its new parent has still to reap.
bool ended(pid_t pid) {
    const char state = suite::process_state(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

TEST(Support, WhatTheProgramStartsOutlivesItAsUnderAShellButNotTheProcess) {
    pid_t orphan = 0;
    {
        Process p = shell("sleep 100 & echo $!");
        EXPECT_EQ(p.wait_exit(), suite::exited(0));
        orphan = std::atoi(p.output().c_str());
        ASSERT_GT(orphan, 0) << p.output();
        EXPECT_FALSE(suite::eventually([&] { return kill(orphan, 0) != 0; }, 300ms))
            << "the orphan was hung up";
        EXPECT_EQ(suite::group_members(p.pid()), std::vector<pid_t>{orphan});
    }
    EXPECT_TRUE(ended(orphan)) << "the orphan outlived the Process";
}

// A server is its whole process group: a pool's workers, a forking server's
// children, and one of them that ignores SIGTERM all end when it is stopped.
TEST(Support, StoppingAProgramEndsItsWholeProcessGroup) {
    Process p = shell("sleep 100 & sleep 100 & (trap '' TERM; exec sleep 100) & wait");
    std::vector<pid_t> kids;
    ASSERT_TRUE(suite::eventually([&] {
        kids = suite::children(p.pid());
        return kids.size() == 3 && std::all_of(kids.begin(), kids.end(),
                                               [](pid_t k) { return suite::process_name(k) == "sleep"; });
    }));
    EXPECT_EQ(suite::group_members(p.pid()).size(), 4U);
    EXPECT_EQ(p.stop(), suite::killed_by(SIGTERM));
    for (pid_t kid : kids) EXPECT_TRUE(ended(kid)) << kid;
    EXPECT_EQ(suite::group_members(p.pid()), std::vector<pid_t>{});
}

// A sanitizer that could not run at all (LeakSanitizer under a small
// descriptor limit) has checked nothing: that fails the test as a report does.
TEST(Support, SanitizersOwnFatalErrorIsReported) {
    std::string reported;
    const auto saved = suite::sanitizer_report;
    suite::sanitizer_report = [&](const std::string& report) { reported = report; };
    {
        Process p = shell("echo '==7==LeakSanitizer has encountered a fatal error.' >&2");
        EXPECT_EQ(p.wait_exit(), suite::exited(0));
    }
    {
        Process p = shell("echo 'a Sanitizer named in a message is not an error' >&2");
        EXPECT_EQ(p.wait_exit(), suite::exited(0));
    }
    suite::sanitizer_report = saved;
    EXPECT_NE(reported.find("LeakSanitizer has encountered a fatal error"), std::string::npos) << reported;
    EXPECT_EQ(reported.find("named in a message"), std::string::npos) << reported;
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

// A client's failure says which client it was: the name its test gave it,
// with its own address and port as a server logs them.
TEST(Support, AClientsFailureNamesTheClient) {
    struct Case {
        int family;
        const char* host;
        const char* name;  // "" for none
        const char* sent;  // by the server, which then closes; "" for nothing, and it stays
        std::string said;  // PORT for the client's own port
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", "client 9", "",
         "client 9 (127.0.0.1:PORT): timed out after 0 of 9 bytes: \"\""},
        {AF_INET, "127.0.0.1", "", "ab",
         "the client at 127.0.0.1:PORT: end of stream after 2 of 9 bytes: \"ab\""},
        {AF_INET6, "::1", "B", "", "B ([::1]:PORT): timed out after 0 of 9 bytes: \"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        suite::Listener server(c.family);
        suite::Connection client = suite::Connection::open(server.port(), c.host);
        if (*c.name != '\0') client.named(c.name);
        suite::Connection served = server.accept();
        if (*c.sent != '\0') {
            ASSERT_TRUE(served.send(c.sent));
            served.close();
        }
        std::string expected = c.said;
        expected.replace(expected.find("PORT"), 4, std::to_string(client.local_port()));
        try {
            client.read_exactly(9, 200ms);
            ADD_FAILURE() << "read_exactly returned";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

// The kernel's socket tables are read a page at a time, each read finding
// its place by counting again: with listeners coming and going meanwhile,
// a socket that stays is still listed once at most.
TEST(Support, TheSocketTablesListASocketOnceWhileOthersComeAndGo) {
    const suite::Listener kept;
    const long inode = [&] {
        for (const suite::TcpSocket& s : suite::tcp_sockets())
            if (s.state == TCP_LISTEN && s.local_port == kept.port()) return s.inode;
        return 0L;
    }();
    ASSERT_NE(inode, 0);
    std::atomic<bool> done = false;
    std::thread churn([&] {
        while (!done) {
            try {
                suite::Listener passing;
            } catch (const std::runtime_error&) {
                // A listener the system refused is one that did not come and go.
            }
        }
    });
    // Each read walks the system's whole table: 200 of them, or as many as 3 s allow.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    int most = 0;
    for (int i = 0; i < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
        int listed = 0;
        for (const suite::TcpSocket& s : suite::tcp_sockets()) listed += s.inode == inode ? 1 : 0;
        most = std::max(most, listed);
    }
    done = true;
    churn.join();
    EXPECT_EQ(most, 1);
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
