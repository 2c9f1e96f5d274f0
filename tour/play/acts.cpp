/*
 * Turns a line a teacher typed into an Act, and signal names into numbers and back, without
 * carrying anything out. read_act trims the line, splits off its first word and takes a single
 * capital letter as a client whose verb follows; other words are tried one after another. Bad
 * input comes back as an act of kind unknown, its reason in text, so the caller can report it and
 * play on. The tables are constant, so calls depend on no earlier ones.
 */
#include "play/acts.hpp"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace tour::play {

namespace {

// 64 KiB: a client sends its paste whole before it reads, and more could wait on its own unread echo.
constexpr long longest_paste = 1 << 16;
constexpr double longest_wait = 3600;  // an hour

// Signals by the names a teacher types, without their SIG.
const std::vector<std::pair<std::string, int>>& signal_names() {
    static const std::vector<std::pair<std::string, int>> names = {
        {"HUP", SIGHUP},   {"INT", SIGINT},     {"QUIT", SIGQUIT}, {"ILL", SIGILL},   {"TRAP", SIGTRAP},
        {"ABRT", SIGABRT}, {"BUS", SIGBUS},     {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"USR1", SIGUSR1},
        {"SEGV", SIGSEGV}, {"USR2", SIGUSR2},   {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM},
        {"CHLD", SIGCHLD}, {"CONT", SIGCONT},   {"STOP", SIGSTOP}, {"TSTP", SIGTSTP}, {"TTIN", SIGTTIN},
        {"TTOU", SIGTTOU}, {"URG", SIGURG},     {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM},
        {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"IO", SIGIO},     {"PWR", SIGPWR},   {"SYS", SIGSYS},
    };
    return names;
}

// A whole decimal number, or false.
bool whole_number(const std::string& s, long& n) {
    // Twelve digits at most keep atol within a 64-bit long. Signs, spaces and the empty string are
    // refused too, and n is left as it was.
    if (s.empty() || s.size() > 12) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    n = std::atol(s.c_str());
    return true;
}

// Starts from a fresh Act, so no client or count read before the error was found reaches the
// caller.
Act unknown(const std::string& line, const std::string& why) {
    Act a;
    a.kind = Act::unknown;
    a.text = why;
    a.line = line;
    return a;
}

// Acts of one word, by the word.
using Words = std::vector<std::pair<std::string, Act::Kind>>;

// The act of `word` when it is one of `words`, which take nothing after them; none when it is not.
std::optional<Act> alone(const Words& words, const std::string& word, bool more, Act a) {
    for (const auto& [name, kind] : words) {
        if (word != name) continue;
        // Checked only once the word has matched: "stop now" gets this message, while an unlisted
        // word falls through to the caller's next test.
        if (more) return unknown(a.line, "\"" + word + "\" takes nothing after it");
        a.kind = kind;
        return a;
    }
    return std::nullopt;
}

// An act that takes the rest of its line, when there is one, as its TEXT.
Act with_text(Act a, Act::Kind kind, bool given, const std::string& text, const std::string& needs) {
    // `given` means a space followed the word. As read_act has trimmed the line's end, the text is
    // then never empty.
    if (!given) return unknown(a.line, needs);
    a.kind = kind;
    a.text = text;
    return a;
}

}  // namespace

int signal_number(const std::string& typed) {
    std::string name = typed;
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (name.rfind("SIG", 0) == 0) name = name.substr(3);
    long n = 0;
    // 0 means no such signal, so a typed "0" is refused like a number above SIGRTMAX.
    if (whole_number(name, n)) return n >= 1 && n <= SIGRTMAX ? static_cast<int>(n) : 0;
    for (const auto& [known, number] : signal_names())
        if (name == known) return number;
    struct Range {
        std::string base;
        int number, sign;
    };
    // The C library may settle these bounds at run time, so they are read here, not listed in the
    // table. With 34 and 64, "RTMIN+2" gives 36, "RTMAX-1" gives 63, and "RTMIN+31" would be 65,
    // so 0.
    for (const auto& [b, number, sign] : {Range{"RTMIN", SIGRTMIN, 1}, Range{"RTMAX", SIGRTMAX, -1}}) {
        if (name.rfind(b, 0) != 0) continue;
        const std::string rest = name.substr(b.size());
        if (rest.empty()) return number;
        if (rest[0] != (sign > 0 ? '+' : '-') || !whole_number(rest.substr(1), n)) return 0;
        const long s = number + sign * n;
        return s >= SIGRTMIN && s <= SIGRTMAX ? static_cast<int>(s) : 0;
    }
    return 0;
}

std::string signal_name(int number) {
    for (const auto& [known, n] : signal_names())
        if (n == number) return "SIG" + known;
    if (number == SIGRTMIN) return "SIGRTMIN";
    // Counted from SIGRTMIN even when typed from the top: with bounds 34 and 64, "RTMAX" is told
    // as SIGRTMIN+30.
    if (number > SIGRTMIN && number <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
    return "signal " + std::to_string(number);
}

// The play refuses these acts when it has no port, and hands them to its client code otherwise. A
// new client act missing here would reach the switch for the program and do nothing.
bool client_act(Act::Kind kind) {
    return kind == Act::connect || kind == Act::send || kind == Act::paste || kind == Act::shut ||
           kind == Act::close || kind == Act::reset;
}

std::string acts_known(bool clients, bool input) {
    std::string s;
    if (clients) s += "A connect, A send TEXT, A paste N, A shut, A close, A reset (clients A to Z), ";
    if (input) s += "input TEXT, ";
    return s + "signal NAME, stop, go, wait SECONDS, quit";
}

Act read_act(const std::string& typed) {
    std::string line = typed;
    // The carriage return goes too, so lines with CRLF endings read the same.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    size_t from = line.find_first_not_of(" \t");
    line = from == std::string::npos ? "" : line.substr(from);
    Act a;
    a.line = line;
    if (line.empty() || line[0] == '#') return a;
    // The first word, and the rest after one space.
    const size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    // Only one space is dropped; further ones belong to the text, so "input", two spaces and "x"
    // types " x".
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    std::istringstream words(rest);
    std::string second, more;
    words >> second;
    // True for exactly one word: the second extraction must fail.
    const bool one_more = !second.empty() && !(words >> more);

    if (word.size() == 1 && word[0] >= 'A' && word[0] <= 'Z') {
        a.client = word[0];
        // "A send hi there" gives the verb "send" and the text "hi there".
        const size_t text_at = rest.find(' ');
        const std::string verb = rest.substr(0, text_at);
        const std::string text = text_at == std::string::npos ? "" : rest.substr(text_at + 1);
        static const Words bare = {
            {"connect", Act::connect}, {"shut", Act::shut}, {"close", Act::close}, {"reset", Act::reset}};
        if (auto done = alone(bare, verb, text_at != std::string::npos, a)) return *done;
        if (verb == "send")
            return with_text(a, Act::send, text_at != std::string::npos, text, "send needs the TEXT to send");
        if (verb == "paste") {
            // A missing number fails whole_number as empty text. The minimum of 1 matters because
            // the play sends count - 1 letters and a newline.
            if (!whole_number(text, a.count) || a.count < 1 || a.count > longest_paste)
                return unknown(line,
                               "paste needs a number of bytes from 1 to " + std::to_string(longest_paste));
            a.kind = Act::paste;
            return a;
        }
        return unknown(
            line, verb.empty() ? "what should " + word + " do?" : "\"" + verb + "\" is no act of a client");
    }
    if (word == "input")
        return with_text(a, Act::input, space != std::string::npos, rest, "input needs the TEXT to type");
    if (word == "signal") {
        a.count = one_more ? signal_number(second) : 0;
        if (a.count == 0) return unknown(line, "signal needs the name of one signal, such as RTMIN or USR1");
        a.kind = Act::signal;
        a.text = second;
        return a;
    }
    if (word == "wait") {
        char* end = nullptr;
        a.seconds = one_more ? std::strtod(second.c_str(), &end) : -1;
        // one_more is tested first because `end` is still null without it. "2.5s" stops at the
        // "s"; the negated comparison also refuses NaN, and the upper limit refuses infinity.
        if (!one_more || end == second.c_str() || *end != '\0' || !(a.seconds >= 0) ||
            a.seconds > longest_wait)
            return unknown(line,
                           "wait needs a number of seconds, up to " + std::to_string(long(longest_wait)));
        a.kind = Act::wait;
        return a;
    }
    static const Words by_itself = {{"stop", Act::stop}, {"go", Act::go}, {"quit", Act::quit}};
    if (auto done = alone(by_itself, word, space != std::string::npos, a)) return *done;
    return unknown(line, "\"" + word + "\" is no act");
}

}  // namespace tour::play
