#include "views/live.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tour {

namespace {

constexpr auto printer_period = std::chrono::milliseconds(20);  // how often held lines are looked at
constexpr std::string_view prompt = "           [Enter: go on, q: end this scene] ";

// The terminal as it was before --step took its keys one by one.
std::mutex terminal_lock;
bool terminal_changed = false;
termios terminal_before{};


void print(std::string_view raw) {
    const std::string text = fit_to_width(std::string(raw), terminal_columns());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

bool keys_one_by_one(bool signal_keys_too) {
    std::lock_guard g(terminal_lock);
    if (terminal_changed || !isatty(0) || tcgetattr(0, &terminal_before) != 0) return terminal_changed;
    termios keys = terminal_before;
    // Without ISIG, ^C still interrupts the tour; with it, ^C is a key.
    keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | (signal_keys_too ? ISIG : 0)));
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    terminal_changed = tcsetattr(0, TCSANOW, &keys) == 0;
    return terminal_changed;
}

void restore_terminal() {
    std::lock_guard g(terminal_lock);
    if (terminal_changed) tcsetattr(0, TCSANOW, &terminal_before);
    terminal_changed = false;
}

Live::Live(Clock::duration delay, bool step) : delay_(delay), step_(step) {
    if (step_) keys_one_by_one(false);
    printer_ = std::thread([this] { print_loop(); });
}

Live::~Live() {
    {
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    printer_.join();
    restore_terminal();
}

void Live::begin_scene(const std::vector<Transcript*>& transcripts) {
    scene_ = transcripts;
    std::string heads;
    for (const Transcript* t : transcripts) heads += t->header();
    print("\n" + heads);
    for (Transcript* t : transcripts) {
        // Two programs side by side: each line says whose it is.
        const std::string tag = transcripts.size() > 1 ? t->name() + " | " : "";
        t->go_live([this, tag, t](Clock::time_point at, const Told& line, bool pause) {
            return add(tag, at, shown(line, t->zero()), pause);
        });
    }
}

void Live::end_scene() {
    std::unique_lock g(lock_);
    changed_.wait(g, [&] { return printed_ == queue_.added(); });
    g.unlock();
    std::string verdicts;
    for (const Transcript* t : scene_) verdicts += (scene_.size() > 1 ? t->name() + " |" : "") + t->footer();
    print(verdicts);
    for (Transcript* t : scene_) t->go_live(nullptr);
    scene_.clear();
}

bool Live::add(const std::string& tag, Clock::time_point at, const std::string& text, bool pause) {
    std::unique_lock g(lock_);
    const long number = queue_.added();
    pause = pause && step_ && !input_ended_;
    queue_.add({at, tag + text, pause});
    changed_.notify_all();
    if (!pause) return true;
    // The scene waits here until the line is out and the teacher has answered.
    changed_.wait(g, [&] { return answered_ == number || stopping_; });
    return answer_ || stopping_;
}

void Live::print_loop() {
    std::unique_lock g(lock_);
    while (!stopping_ || !queue_.empty()) {
        changed_.wait_for(g, printer_period);
        // Held lines come out in the order they happened, once nothing that
        // happened before them can still come in.
        while (const auto next = queue_.next(stopping_ ? Clock::time_point::max() : Clock::now() - delay_)) {
            const Entry e = *next;
            g.unlock();
            print(e.text + "\n");
            const bool go_on = e.pause ? ask() : true;
            g.lock();
            ++printed_;
            if (e.pause) {
                answered_ = e.number;
                answer_ = go_on;
            }
            changed_.notify_all();
        }
    }
}

bool Live::ask() {
    // Keys typed before the stop do not answer it.
    if (isatty(0)) tcflush(0, TCIFLUSH);
    print(prompt);
    const auto asked = Clock::now();
    bool go_on = true;
    for (std::string line;;) {
        char c = 0;
        const ssize_t n = read(0, &c, 1);
        if (n <= 0) {
            // No one to answer: the tour goes on without stopping again.
            std::lock_guard g(lock_);
            input_ended_ = true;
            break;
        }
        if (terminal_changed) {  // one key is the answer
            if (c == 'q' || c == 'Q') go_on = false;
            if (c == 'q' || c == 'Q' || c == '\n' || c == '\r' || c == ' ') break;
            continue;
        }
        if (c != '\n') {  // a line is the answer
            line += c;
            continue;
        }
        go_on = line != "q" && line != "Q";
        break;
    }
    // The scene's clock ran on meanwhile: the times after this line include the pause.
    char paused[64];
    std::snprintf(paused, sizeof paused, "           (paused %.1f s)\n",
                  std::chrono::duration<double>(Clock::now() - asked).count());
    print(std::string("\r\033[K") + (go_on ? paused : ""));
    return go_on;
}

}  // namespace tour
