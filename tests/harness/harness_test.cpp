// The support library's own promises, checked with the system's shell.
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "isolation.hpp"
#include "net.hpp"
#include "proc.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;

using suite::Options;
using suite::Process;

Process shell(const std::string& script, Options options = {}) {
    options.args = {"-c", script};
    return Process::start_path("/bin/sh", options);
}

TEST(Support, StandardStreamsAreATerminalAPipeAndNothingElseIsOpen) {
    Process p = shell("test -t 1 && echo tty; test -t 2 || echo pipe >&2; ls /proc/self/fd | tr '\\n' ' '");
    EXPECT_EQ(p.wait_exit(), suite::exited(0));
    EXPECT_TRUE(p.wait_output("tty\n"));
    EXPECT_EQ(p.errors(), "pipe\n");
    EXPECT_NE(p.output().find("0 1 2 3 "), std::string::npos) << p.output();  // 3 is ls's own directory
    EXPECT_EQ(p.output().find(" 4 "), std::string::npos) << p.output();
}

TEST(Support, SignalsStartAtDefaultAndUnblockedWhateverTheTestHas) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    std::signal(SIGUSR2, SIG_IGN);
    Process p = shell("grep -E '^Sig(Blk|Ign)' /proc/self/status");
    EXPECT_EQ(p.wait_exit(), suite::exited(0));
    EXPECT_TRUE(p.wait_output("SigBlk:\t0000000000000000"));
    EXPECT_TRUE(p.wait_output("SigIgn:\t0000000000000000")) << p.output();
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

    Process sleeper = shell("echo ready; exec sleep 100");
    ASSERT_TRUE(sleeper.wait_output("ready"));
    sleeper.terminal_interrupt();
    EXPECT_EQ(sleeper.wait_exit(), suite::killed_by(SIGINT));
}

TEST(Support, WhatTheProgramStartsOutlivesItAsUnderAShell) {
    Process p = shell("sleep 100 & echo $!");
    EXPECT_EQ(p.wait_exit(), suite::exited(0));
    pid_t orphan = std::atoi(p.output().c_str());
    ASSERT_GT(orphan, 0) << p.output();
    EXPECT_FALSE(suite::eventually([&] { return kill(orphan, 0) != 0; }, 300ms)) << "the orphan was hung up";
    kill(orphan, SIGKILL);
}

TEST(Support, NetworkIsPrivateWithLoopbackUp) {
    ASSERT_TRUE(suite::isolated());
    EXPECT_FALSE(suite::is_listening(suite::chat_port));
    Options o;
    o.args = {"-c", "exec 3<>/dev/tcp/127.0.0.1/1 || echo refused"};
    Process p = Process::start_path("/bin/bash", o);
    EXPECT_TRUE(p.wait_output("refused"));
    EXPECT_EQ(p.wait_exit(), suite::exited(0));
}

}  // namespace
