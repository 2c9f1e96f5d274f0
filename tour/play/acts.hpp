// The acts of a play, one a line: what the teacher makes a client or the
// program do. Reading a line is kept apart from carrying it out, so that
// what a line means does not depend on the program that is running.
#pragma once

#include <string>

namespace tour::play {

struct Act {
    enum Kind {
        none,     // an empty line, or a comment (#...): nothing to do
        connect,  // `client` connects
        send,     // `client` sends `text` and a newline
        paste,    // `client` sends `count` bytes at once
        shut,     // `client` shuts down its sending side
        close,    // `client` closes its connection
        reset,    // `client` resets its connection
        input,    // `text` and a newline to the program's standard input
        signal,   // the signal `text` (`count` its number) to the program
        stop,     // SIGSTOP to the program's process group
        go,       // SIGCONT to the program's process group
        wait,     // the play waits `seconds`
        quit,     // ^C to the program's process group, and the play ends
        unknown,  // a line that is none of these: `text` says what was not understood
    } kind = none;
    char client = 0;
    std::string text;
    long count = 0;
    double seconds = 0;
    std::string line;  // the line as it was typed
};

// The act a line asks for.
Act read_act(const std::string& line);

// The number of a signal by its name: "RTMIN", "SIGRTMIN+2", "USR1", "9"; 0 when there is none.
int signal_number(const std::string& name);
// Its name as the tour says it: "SIGUSR1", "SIGRTMIN", "SIGRTMIN+2".
std::string signal_name(int number);

// Whether the act makes a client do something.
bool client_act(Act::Kind kind);

// What the acts are, for a program that serves clients, takes input, or neither:
// "A connect, A send TEXT, ..., quit".
std::string acts_known(bool clients, bool input);

}  // namespace tour::play
