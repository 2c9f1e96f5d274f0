// doorbell: another process rings by sending SIGRTMIN to the PID printed
// here. The signal is blocked, so each instance waits in the kernel's queue
// (real-time signals queue, one entry per instance sent) until sigwaitinfo
// takes it synchronously: no handler runs at any point. One instance is taken
// every five seconds, so a burst of n is reported over about 5n seconds.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr unsigned pass_sleep_s = 5;  // before every wait, the first included

}  // namespace

int main() {
    std::printf("My pid %d\n", getpid());

    // Guard block: from here on a ring waits in the queue; one that came
    // before would end the process, as SIGRTMIN's default action does.
    // SIGRTMIN is a function of the C library, not a constant: the threads
    // library keeps the first real-time signals for itself.
    sigset_t ring;
    sigemptyset(&ring);
    sigaddset(&ring, SIGRTMIN);
    sigprocmask(SIG_BLOCK, &ring, nullptr);

    // Cleared, so that a failed first wait reports 0 as the sender.
    siginfo_t received{};
    for (;;) {
        sleep(pass_sleep_s);
        // Fails with EINTR when the process is stopped and continued while it
        // waits; a failed wait leaves the record as the last success left it.
        int taken = sigwaitinfo(&ring, &received);
        std::printf("%d : %d\n", taken, received.si_pid);
    }
}
