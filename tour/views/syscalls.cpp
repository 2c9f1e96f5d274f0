/*
 * A fixed key to the notation of the system-call lines; it reads no trace, so a change to how
 * those lines look needs a matching edit here.
 */
#include "views/syscalls.hpp"

namespace tour {

std::string legend() {
    // Adjacent literals join into one string: a printed line ends only at \n, and each later one
    // starts with two spaces to hang under the first.
    return "the system calls: NAME: call(arguments) → result, put where the call returned; NAME is the "
           "program,\n"
           "  its parent and child N, its main thread and worker N. \"(after 24 ms)\": how long the call "
           "waited;\n"
           "  \"waits: …\" is where such a wait began, when something happened meanwhile. \"a tight loop\" "
           "sums up\n"
           "  quick calls alike, \"12 times:\" one call made again and again to the letter. \"NAME's "
           "trace\"\n"
           "  counts every call, those left out too (the loader's and the C library's: mapping libraries, "
           "setting\n"
           "  up stdio); \"cost:\" counts the calls of one unit of work.\n";
}

}  // namespace tour
