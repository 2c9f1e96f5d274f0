/*
 * Settles on one recording folder at the first request and keeps it for the life of the process;
 * the other functions build their paths or their `tour` command from it.
 */
#include "recording.hpp"

#include <filesystem>
#include <memory>

#include "files.hpp"
#include "process.hpp"

namespace tour_test {

using namespace std::chrono_literals;

const std::string& recording() {
    static const std::string dir = [] {
        // One scene's file stands for the whole recording: if it is there, nothing is run.
        if (std::filesystem::exists(std::string(TOUR_RECORDING) + "/parley.record")) return std::string(TOUR_RECORDING);
        // Static, so that the folder object outlives this lambda, whose result is a path inside
        // it.
        static suite::TempDir own("tour-recording");
        std::string output;
        suite::run_command({"sh", std::string(SOURCE_DIR) + "/tests/tour/record_scenes.sh",
                            suite::program_path("tour"), own.path() + "/recording"},
                           &output, suite::patience(300s));
        return own.path() + "/recording";
    }();
    return dir;
}

std::string plain_recording() {
    return recording() + "/plain";
}

std::string plain_drawing() {
    return recording() + "/drawn";
}

int render(const std::vector<std::string>& args, std::string& output) {
    std::vector<std::string> argv = {suite::program_path("tour"), "--render", recording()};
    // The caller's arguments follow the folder, so {"--syscalls"} runs `tour --render DIR
    // --syscalls`.
    argv.insert(argv.end(), args.begin(), args.end());
    return suite::run_command(argv, &output, suite::patience(60s));
}

}  // namespace tour_test
