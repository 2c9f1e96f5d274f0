// How each call of a trace reads for a learner, in the form its entry of
// the table of calls names: "read(4) → 13 bytes: hello\n", "sigwaitinfo({SIGIO})
// → SIGIO, si_code POLL_IN, si_fd 4", and the pieces such lines are made of.
#pragma once

#include <map>
#include <string>

#include "trace/strace.hpp"

namespace tour::importer {

using trace::Call;
using trace::Futexes;
using trace::People;

// A call as the transcript shows it.
std::string describe(const Call& c, const People& people, const Futexes& futexes);
// The name a reader knows the call by: "sigwaitinfo" for rt_sigtimedwait, "fork" for a clone of a process.
std::string known_name(const Call& c);
// The result as a reader wants it: the number, or errno's name.
std::string outcome(const Call& c);
// "1234567" as "1 234 567".
std::string grouped(long n);
// The four calls counted most, most first ("8 mmap, 3 brk, 3 mprotect, 2 close, ...").
std::string most_counted(const std::map<std::string, long>& counts);
// A quoted buffer as "13 bytes: hello\n".
std::string bytes_of(const std::string& arg);
// The C library's name for a signal that strace names by the kernel's numbering.
std::string signal_name(std::string s);
// "[IO RT_2]" as "{SIGIO, SIGRTMIN}".
std::string signal_set(const std::string& s);
// A socket address as "0.0.0.0 port 3600".
std::string address(const std::string& s);
// What a signal's siginfo says that matters: who sent it, or which descriptor is ready.
std::string siginfo(const std::string& s);
// A futex call: what its word stands for, and what was done on it.
std::string futex_text(const Call& c, const Futexes& f);
// A duration as "24 ms" or "1.00 s".
std::string duration_text(double s);
// "{tv_sec=1, tv_nsec=0}" as "1.00 s".
std::string timespec_text(const std::string& s);

}  // namespace tour::importer
