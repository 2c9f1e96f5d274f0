/*
 * Turns the text of an strace log into Call records and answers questions about them. parse_trace
 * takes each line through undecorated, which moves descriptor descriptions aside, and then
 * parse_call_text, which relies on closing and split_args to find the arguments; a call split in
 * two waits in a map by thread until its second half comes. identify then walks the sorted calls
 * to work out which thread or child process is which. find_call, strace_count and ending_of work
 * on the raw log instead. GrowingTrace keeps its place in a log still being written, so whole
 * lines are parsed once and only the unsettled tail is parsed again at each look.
 */
#include "trace/strace.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "calls.hpp"
#include "files.hpp"

namespace tour::trace {

// An index past the end gives "", so callers can ask for an argument that a short or cut call does
// not have.
std::string arg(const Call& c, size_t i) {
    return i < c.args.size() ? c.args[i] : "";
}

// Splits "a, {b, c}, "d, e"" at its top-level commas.
std::vector<std::string> split_args(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted) {
            cur += c;
            // An escape is copied as a pair, so the quote in \" does not end the string and expose
            // the commas after it.
            if (c == '\\' && i + 1 < s.size())
                cur += s[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
            while (i + 1 < s.size() && s[i + 1] == ' ') ++i;
            continue;
        }
        cur += c;
    }
    // An empty list gives no pieces, and nothing is added after a last comma: "3, " gives just
    // "3". That lets a first half that stops after a comma still be read as a call.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Where the argument list that opens at `open` closes, or npos.
size_t closing(const std::string& s, size_t open) {
    // The scan begins on the opening bracket itself, so depth rises to 1 there and its return to 0
    // marks the partner. Starting one character later would break that count.
    int depth = 0;
    bool quoted = false;
    for (size_t i = open; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (--depth == 0) return i;
        }
    }
    return std::string::npos;
}

// "name(args) = result ERRNO (text) <0.000012>" into the call.
bool parse_call_text(const std::string& text, Call& call) {
    // The call is filled in as the parse goes, so after a false return it may already hold a new
    // name or arguments; callers here drop it then. An empty name, with the bracket first, is
    // refused.
    const size_t open = text.find('(');
    if (open == std::string::npos || open == 0) return false;
    call.name = text.substr(0, open);
    const size_t close = closing(text, open);
    if (close == std::string::npos) return false;
    call.args = split_args(text.substr(open + 1, close - open - 1));
    std::string rest = text.substr(close + 1);
    // The time is taken off the end first, searching from the right, so that it ends up in neither
    // the result nor the note. " = -1 EAGAIN (text) <0.000012>" gives seconds 0.000012 and leaves
    // " = -1 EAGAIN (text)".
    const size_t duration = rest.rfind(" <");
    if (duration != std::string::npos && rest.back() == '>') {
        call.seconds = std::atof(rest.c_str() + duration + 2);
        rest.resize(duration);
    }
    const size_t equals = rest.find("= ");
    if (equals == std::string::npos) return false;
    rest = rest.substr(equals + 2);
    const size_t space = rest.find(' ');
    call.result = rest.substr(0, space);
    if (space == std::string::npos) return true;
    rest = rest.substr(space + 1);
    // Only a word beginning with E directly after the result is an error name: "-1 EAGAIN (text)"
    // gives error "EAGAIN" and note "(text)", while "3 (flags O_RDWR)" has no error and keeps the
    // whole rest as its note.
    if (!rest.empty() && rest[0] == 'E') {
        const size_t end = rest.find(' ');
        call.error = rest.substr(0, end);
        rest = end == std::string::npos ? "" : rest.substr(end + 1);
    }
    call.note = rest;
    return true;
}

// Builds the line anew, copying quoted text untouched so that a buffer holding something like
// "4<x>" keeps its bytes. "read(4<TCP:[a->b]>, " becomes "read(4, " and ends["4"] becomes
// "TCP:[a->b]".
std::string undecorated(const std::string& line, std::map<std::string, std::string>& ends) {
    std::string out;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            out += c;
            if (c == '\\' && i + 1 < line.size())
                out += line[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        // A descriptor's number, then what it is in angle brackets, which
        // may hold more ("1</dev/pts/0<char 136:0>>"); a '>' inside square
        // brackets ("->") belongs to it.
        size_t digits = out.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(out[digits - 1]))) --digits;
        // The digits must touch the '<' and not be the tail of a word. The time in "= 3
        // <0.000012>" has a space before its '<', so it stays in the line for parse_call_text.
        const bool number = c == '<' && digits < out.size() &&
                            (digits == 0 || !std::isalnum(static_cast<unsigned char>(out[digits - 1])));
        if (!number) {
            out += c;
            continue;
        }
        size_t end = i + 1;
        // In "1</dev/pts/0<char 136:0>>" the inner '<' raises angle to 1, the first '>' brings it
        // back to 0, and the second finds 0 and ends the description.
        for (int square = 0, angle = 0; end < line.size(); ++end) {
            const char d = line[end];
            if (d == '[') ++square;
            if (d == ']') --square;
            if (square > 0) continue;
            if (d == '<') ++angle;
            if (d == '>' && angle-- == 0) break;
        }
        // With no closing '>' the '<' is kept as plain text, as may happen in a line that is not
        // fully written yet.
        if (end >= line.size()) {
            out += c;
            continue;
        }
        // The number is already in the output, so only the key is read from there; moving i to the
        // closing '>' leaves the description out.
        ends[out.substr(digits)] = line.substr(i + 1, end - i - 1);
        i = end;
    }
    return out;
}

// Reads strace's own count at the end of the trace.
void parse_summary_line(const std::string& line, Parsed& p) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // A row is "12.34 0.000012 3 4 read", with an errors column before the name on some rows, so
    // the count is the fourth word and the name is the last. The heading and the dashes fail the
    // digit test.
    if (words.size() < 5 || !std::isdigit(static_cast<unsigned char>(words[0][0])) ||
        words[3].find_first_not_of("0123456789") != std::string::npos)
        return;
    const long calls = std::atol(words[3].c_str());
    if (words.back() == "total")
        p.counted_total = calls;
    else
        p.counted[words.back()] = calls;
}

// `growing`: the trace of programs still running, whose last line may be
// the first half of a call that waits.
Parsed parse_trace(std::string text, bool growing) {
    Parsed p;
    std::map<pid_t, Call> unfinished;  // a call begun but not yet returned, by thread
    // Marking an unended last line as unfinished sends it down the same path as a call that strace
    // itself split, so it comes out as pending.
    if (growing && !text.empty() && text.back() != '\n') text += " <unfinished ...>\n";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        char* after = nullptr;
        const long tid = std::strtol(line.c_str(), &after, 10);
        // A trace line is a thread ID and then a space. A row of the count, such as "12.34 ...",
        // stops at the dot instead and goes to the summary.
        if (after == line.c_str() || *after != ' ') {
            parse_summary_line(line, p);
            continue;
        }
        // The time, where strace was asked for it (-ttt): a call's name
        // is never read as one ("nanosleep" would be a NaN to strtod).
        char* rest_at = after;
        const char* time_at = after;
        while (*time_at == ' ') ++time_at;
        const double start =
            std::isdigit(static_cast<unsigned char>(*time_at)) ? std::strtod(time_at, &rest_at) : 0;
        std::string rest(rest_at);
        while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        Call call;
        rest = undecorated(rest, call.ends);
        call.tid = static_cast<pid_t>(tid);
        call.start = start;
        if (rest.rfind("--- stopped by ", 0) == 0) continue;  // a group stop: the signal's line came first
        if (rest.rfind("---", 0) == 0) {
            call.kind = Call::signal;
            // "--- SIGCHLD {si_signo=SIGCHLD, ...} ---" gives the name "SIGCHLD", and the fields
            // inside the braces become the arguments.
            call.name = rest.substr(4, rest.find(' ', 4) - 4);
            const size_t brace = rest.find('{');
            if (brace != std::string::npos)
                call.args = split_args(rest.substr(brace + 1, closing(rest, brace) - brace - 1));
            p.calls.push_back(call);
            continue;
        }
        if (rest.rfind("+++", 0) == 0) {
            call.kind = rest.find("killed by") != std::string::npos ? Call::killed : Call::exited;
            std::istringstream words(rest.substr(4));
            std::string w;
            while (words >> w && w != "+++") call.name = w;  // the status, or the signal
            p.calls.push_back(call);
            continue;
        }
        const std::string suspended = " <unfinished ...>";
        if (rest.size() > suspended.size() &&
            rest.compare(rest.size() - suspended.size(), suspended.size(), suspended) == 0) {
            // The name holds the raw text so far, brackets and all, until the second half or the
            // closing loop below has it parsed. One slot a thread is enough, as a thread waits in
            // one call at a time.
            call.name = rest.substr(0, rest.size() - suspended.size());  // the first half, for now
            unfinished[call.tid] = call;
            continue;
        }
        if (rest.rfind("<... ", 0) == 0) {
            auto begun = unfinished.find(call.tid);
            const size_t resumed = rest.find("resumed>");
            if (begun == unfinished.end() || resumed == std::string::npos) continue;
            // The copy keeps the start time of the first half, so the call is dated from when it
            // began. Descriptions from the second half are added, but for a descriptor named in
            // both the first half's stays.
            Call whole = begun->second;
            whole.ends.insert(call.ends.begin(), call.ends.end());
            unfinished.erase(begun);
            // "read(3, " and the text after "resumed>", such as "\"abc\", 3) = 3", join into one
            // ordinary call. The 8 is the length of "resumed>". The joined text is built before
            // parsing because the parse overwrites the name.
            const std::string text = whole.name + rest.substr(resumed + 8);
            if (parse_call_text(text, whole)) p.calls.push_back(whole);
            continue;
        }
        if (parse_call_text(rest, call)) p.calls.push_back(call);
    }
    // Calls that never came back: the process ended in them, or, in a
    // growing trace, they have not come back yet.
    for (auto& [tid, call] : unfinished) {
        // Closing the bracket and adding "= ?" makes the half parse as a call whose returned() is
        // false. The copy's pending flag tells a call still waiting from one that its process
        // ended in.
        Call never = call;
        never.pending = growing;
        if (parse_call_text(never.name + ") = ?", never)) p.calls.push_back(never);
    }
    // A split call is added only when its second half is met, so it can stand after calls that
    // began later. Being stable, the sort leaves calls with equal times in place, which includes a
    // whole trace without times, where each start is 0.
    std::stable_sort(p.calls.begin(), p.calls.end(),
                     [](const Call& a, const Call& b) { return a.start < b.start; });
    return p;
}

// Looks for the flag anywhere inside each argument, so it is found both in
// "flags=CLONE_VM|CLONE_THREAD" and within the single structure that clone3 takes.
bool has_flag(const Call& c, const std::string& flag) {
    for (const auto& a : c.args)
        if (a.find(flag) != std::string::npos) return true;
    return false;
}

// A result above 0 is the new thread's or process's ID as its maker sees it; the 0 that a child
// gets back from fork does not count.
bool creates(const Call& c) {
    return (c.name == "clone" || c.name == "clone3" || c.name == "fork" || c.name == "vfork") && c.ok() &&
           c.number() > 0;
}

// Takes a path with or without its quotes. Without a slash, rfind gives npos, and adding 1 wraps
// it to 0, so the whole name is kept.
std::string basename_of(std::string path) {
    if (path.size() >= 2 && path.front() == '"') path = path.substr(1, path.size() - 2);
    return path.substr(path.rfind('/') + 1);
}

// Needs the calls in start order, as parse_trace leaves them: the first one's thread becomes the
// root, and a maker should be settled before what it makes. A first pass gives each thread a
// placeholder, which the second replaces once its creation is met.
People identify(const std::vector<Call>& calls, const std::string& name) {
    People people;
    int children = 0;
    for (const auto& c : calls) {
        if (!people.actors.count(c.tid)) {
            // A thread seen before the call that made it returned: filled in below.
            people.actors[c.tid] = Actor{c.tid, 0, 0, name, name, 0, ""};
            if (!people.root) people.root = c.tid;
        }
    }
    for (const auto& c : calls) {
        if (creates(c)) {
            const Actor& parent = people.actors[c.tid];
            const auto kid = static_cast<pid_t>(c.number());
            // A thread starts as a copy of its maker and so shares its process; a child process
            // gets a fresh record. If 100 makes 101 with CLONE_THREAD, 101 is worker 1 of process
            // 100; if it then forks 102, that is child 1, in process 102.
            Actor a = parent;
            if (has_flag(c, "CLONE_THREAD")) {
                a.worker = ++people.workers[parent.process];
            } else {
                a = Actor{kid, ++children, 0, parent.image, parent.image, 0, ""};
                people.children = true;
            }
            people.actors[kid] = a;
        }
        // The root's own execve is left out, as its image is the name given by the caller. For
        // others the time is kept, since People::who shows the old image before it and the new one
        // from it on.
        if (c.name == "execve" && c.ok() && c.tid != people.root && !c.args.empty()) {
            Actor& a = people.actors[c.tid];
            a.exec_at = c.start;
            a.exec_image = basename_of(c.args[0]);
        }
    }
    return people;
}

// The bytes of a string as strace writes it ("a\nb\0"), and whether it was cut.
std::string unquote(const std::string& s, bool& cut) {
    // strace puts the dots after the closing quote, so a string whose own text ends in dots still
    // ends in a quote and does not count as cut.
    cut = s.size() >= 3 && s.compare(s.size() - 3, 3, "...") == 0;
    std::string bytes;
    size_t i = s.find('"');
    if (i == std::string::npos) return bytes;
    for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            bytes += s[i];
            continue;
        }
        const char e = s[++i];
        switch (e) {
            case 'n':
                bytes += '\n';
                break;
            case 't':
                bytes += '\t';
                break;
            case 'r':
                bytes += '\r';
                break;
            case 'v':
                bytes += '\v';
                break;
            case 'f':
                bytes += '\f';
                break;
            case 'x': {
                // Takes two hex digits, and i moves over both; the loop's own step then passes the
                // second.
                bytes += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
                break;
            }
            default:
                // An octal escape has one to three digits. For "\101b", i stands on the first 1, n
                // becomes 3, the byte is 65 ('A'), and i moves 2 on so that the loop's step lands
                // on b.
                if (e >= '0' && e <= '7') {
                    size_t n = 1;
                    while (n < 3 && i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '7') ++n;
                    bytes += static_cast<char>(std::strtol(s.substr(i, n).c_str(), nullptr, 8));
                    i += n - 1;
                } else {
                    bytes += e;
                }
        }
    }
    return bytes;
}

// The value of `key=` in a strace structure "{a=1, key=2}".
std::string field(const std::string& s, const std::string& key) {
    const size_t at = s.find(key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 1;
    size_t to = from;
    int depth = 0;
    while (to < s.size() && (depth > 0 || (s[to] != ',' && s[to] != '}'))) {
        if (s[to] == '(' || s[to] == '{' || s[to] == '[') ++depth;
        if (s[to] == ')' || s[to] == '}' || s[to] == ']') --depth;
        ++to;
    }
    return s.substr(from, to - from);
}

std::string futex_op(const Call& c) {
    return c.args.size() > 1 ? c.args[1] : "";
}

}  // namespace tour::trace

namespace tour::trace {

std::string moved_bytes(const Call& c) {
    const suite::calls::Call* entry = suite::calls::find(c.name);
    if (entry == nullptr || entry->bytes_arg < 0) return "";
    const std::string a = arg(c, static_cast<size_t>(entry->bytes_arg));
    bool cut = false;
    // A buffer that strace shows as an address rather than a quoted string has no bytes to give,
    // so the result is "".
    if (entry->bytes == suite::calls::Bytes::buffer) return a.rfind('"', 0) == 0 ? unquote(a, cut) : "";
    // Each piece's bytes, one after another: the string after each
    // "iov_base=", up to its closing quote.
    std::string bytes;
    const std::string base = "iov_base=\"";
    // "[{iov_base=\"ab\", iov_len=2}, {iov_base=\"c\", iov_len=1}]" gives "abc". After each piece
    // the position moves on to its closing quote, an escape counting as two characters.
    for (size_t at = a.find(base); at != std::string::npos; at = a.find(base, at)) {
        bytes += unquote(a.substr(at), cut);
        at += base.size();
        while (at < a.size() && a[at] != '"') at += a[at] == '\\' ? 2 : 1;
    }
    return bytes;
}

// Works in two passes: first the halves are joined into one entry each, placed where the call
// began, then the entries are counted by thread and kind. The name is all the text between the
// thread ID and the bracket, so the log must have no column of times.
Found find_call(const std::string& log, const Seek& seek) {
    struct Entry {
        std::string tid, name, line;
    };
    std::vector<Entry> entries;
    std::map<std::string, size_t> open;  // by thread: the entry of its unfinished call
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string tid = line.substr(0, space);
        const size_t at = line.find_first_not_of(' ', space);
        if (at == std::string::npos) continue;
        if (line.compare(at, 4, "<...") == 0) {
            if (const auto o = open.find(tid); o != open.end()) {
                entries[o->second].line += line.substr(at);
                open.erase(o);
                continue;
            }
        }
        const size_t paren = line.find('(', at);
        std::string name = paren == std::string::npos ? "" : line.substr(at, paren - at);
        entries.push_back({std::move(tid), std::move(name), line});
        // The ID is read back from the entry because tid has been moved from by now.
        if (line.find("<unfinished ...>") != std::string::npos) open[entries.back().tid] = entries.size() - 1;
    }
    std::map<std::string, int> counts;  // by thread and kind
    std::set<std::string> marked;       // the threads past the marker
    bool past = seek.after.empty();     // some thread is
    int highest = 0;                    // the most any thread had counted by then
    for (const Entry& e : entries) {
        if (std::find(seek.names.begin(), seek.names.end(), e.name) != seek.names.end()) {
            // Counting goes on before the marker too, because N runs from the thread's start; only
            // the choice of a hit waits for the marker.
            const int n = ++counts[e.tid + " " + e.name];
            const bool after = seek.after.empty() || (seek.after_in_thread ? marked.count(e.tid) > 0 : past);
            if (after && n > highest && n >= seek.least && (!seek.holds || seek.holds(e.line)))
                return {n, e.name, e.line};
        }
        // The marker is looked for after the test for a hit, so the line that first brings it is
        // not itself the answer.
        if (seek.after.empty() || e.line.find(seek.after) == std::string::npos) continue;
        marked.insert(e.tid);
        // If one thread has counted 5 accepts and another 2 when the marker comes, highest is 5.
        // The second thread's third to fifth are passed over, and the first N that can be returned
        // is 6.
        if (!past && !seek.after_in_thread)
            for (const auto& [who, n] : counts) highest = std::max(highest, n);
        past = true;
    }
    return {};
}

std::string read_log(const std::string& path) {
    return suite::read_file(path);
}

namespace {

// Where the lines of `text` stop being whole calls: at the first line not
// ended, or before it at the first half of a call whose second half does
// not come before that point.
size_t whole_calls_end(const std::string& text) {
    std::vector<std::pair<size_t, size_t>> halves;  // where each split call's halves begin; npos: none yet
    std::map<std::string, size_t> open;              // by thread: its split call's place in `halves`
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        const std::string tid = line.substr(0, line.find(' '));
        // 17 is the length of " <unfinished ...>".
        if (line.size() > 17 && line.compare(line.size() - 17, 17, " <unfinished ...>") == 0) {
            open[tid] = halves.size();
            halves.push_back({at, std::string::npos});
        } else if (const auto first = open.find(tid); first != open.end() && line.find(" <... ") != std::string::npos) {
            halves[first->second].second = at;
            open.erase(first);
        }
    }
    // Moving the cut back can part another call's halves, so this repeats until nothing moves.
    // With A's halves at 0 and 50, B's first half at 30 and the end at 80, B pulls the cut to 30;
    // A's second half now lies past it, so the cut goes to 0. It only ever moves back, so the loop
    // ends.
    for (bool moved = true; moved;) {
        moved = false;
        for (const auto& [first, second] : halves)
            if (first < at && (second == std::string::npos || second >= at)) at = first, moved = true;
    }
    return at;
}

}  // namespace

// Calls from the open tail go into the returned copy but not into whole_, so a pending call is
// replaced by its finished form at a later look. While a call waits, everything from its first
// half on stays in open_ and is parsed again each time.
std::vector<Call> GrowingTrace::calls() {
    open_ += read_log_from(path_, read_);
    const size_t end = whole_calls_end(open_);
    const Parsed whole = parse_trace(open_.substr(0, end));
    whole_.insert(whole_.end(), whole.calls.begin(), whole.calls.end());
    open_.erase(0, end);
    std::vector<Call> calls = whole_;
    const Parsed rest = parse_trace(open_, true);
    calls.insert(calls.end(), rest.calls.begin(), rest.calls.end());
    return calls;
}

std::map<std::string, long> strace_count(const std::string& log) {
    const std::string header = "% time ";
    // The last heading in the log wins. A log that consists of the table alone has no line break
    // before its heading, hence the separate test at position 0.
    size_t table = log.rfind("\n" + header);
    table = table == std::string::npos ? (log.rfind(header, 0) == 0 ? 0 : table) : table + 1;
    if (table == std::string::npos) return {};
    Parsed p;
    // Trace lines also begin with a number, so only the text from the heading on is given to
    // parse_summary_line.
    std::istringstream lines(log.substr(table));
    for (std::string line; std::getline(lines, line);) parse_summary_line(line, p);
    std::map<std::string, long> counts = p.counted;
    if (p.counted_total >= 0) counts["total"] = p.counted_total;
    return counts;
}

std::string ending_of(const std::string& log, pid_t pid) {
    std::istringstream lines(log);
    // The space keeps process 12 from matching a line of process 123.
    const std::string head = std::to_string(pid) + " ";
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("+++ ");
        // The 8 is "+++ " in front and " +++" behind: "123 +++ exited with 1 +++" has 25
        // characters with the marks at 4, so 13 remain, "exited with 1".
        if (line.rfind(head, 0) == 0 && at != std::string::npos && line.size() > at + 8)
            return line.substr(at + 4, line.size() - at - 8);
    }
    return "";
}

std::string read_log_from(const std::string& path, size_t& offset) {
    std::ifstream in(path, std::ios::binary);
    // If the file cannot be opened, the seek fails as well, and the offset stays put for the next
    // try.
    if (!in.seekg(static_cast<std::streamoff>(offset))) return "";
    std::string piece((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Moves on by the bytes actually read, not by a file size asked for separately, so text that
    // strace adds meanwhile is neither skipped nor read twice.
    offset += piece.size();
    return piece;
}

}  // namespace tour::trace
