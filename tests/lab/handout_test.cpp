// The handouts, tour/run --handout: made from a run of the tour as it is now,
// they say what the release's handouts in docs/handouts say, in every part
// that does not change from run to run; printed by headless Chromium, every
// page renders, nothing reaches the page's edge, and each diagram fits the
// page's width (read back with poppler's pdftoppm).
#include <dirent.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "lab_support.hpp"
#include "process.hpp"

namespace {

const std::string source_dir = SOURCE_DIR;

std::vector<std::string> files_in(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string n = e->d_name; n.ends_with(suffix)) names.push_back(n.substr(0, n.size() - suffix.size()));
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The parts of a handout marked stable, with every number as N (and the
// word after it in the singular), and what a cost line says after its unit
// left out (which calls a thread's wait took,
// and in which order the threads came, change from run to run).
std::vector<std::string> stable_parts(const std::string& html) {
    std::vector<std::string> parts;
    for (size_t at = 0; (at = html.find("stable\">", at)) != std::string::npos;) {
        at += 8;
        const size_t end = html.find("</p", at) < html.find("</pre", at) ? html.find("</p", at) : html.find("</pre", at);
        std::string text = std::regex_replace(html.substr(at, end - at), std::regex("<[^>]*>"), " ");
        text = std::regex_replace(text, std::regex(R"(\d+(\.\d+)?)"), "N");
        text = std::regex_replace(text, std::regex("N( N)+"), "N");
        text = std::regex_replace(text, std::regex(R"(N (\w+?)s\b)"), "N $1");  // 1 time, 4 645 times
        // A cost line's count is the tour's; what follows it, which calls and
        // whether a thread had to wait, is the run's.
        text = std::regex_replace(text, std::regex("(cost: [^\n]*?: N system calls?)[^\n]*"), "$1");
        parts.push_back(text);
        at = end;
    }
    return parts;
}

struct Page {
    int width = 0, height = 0;
    std::vector<unsigned char> grey;  // one byte a pixel, 255 white
    bool ink(int x, int y) const { return grey[static_cast<size_t>(y) * width + x] < 200; }
};

// A binary PGM, as pdftoppm -gray writes it.
Page read_pgm(const std::string& data) {
    Page p;
    int max = 0;
    int used = 0;
    if (std::sscanf(data.c_str(), "P5 %d %d %d%n", &p.width, &p.height, &max, &used) != 3) return {};
    const size_t start = static_cast<size_t>(used) + 1;
    if (data.size() < start + static_cast<size_t>(p.width) * p.height) return {};
    p.grey.assign(data.begin() + static_cast<long>(start), data.end());
    return p;
}

// Each page of the PDF as pdftoppm renders it at 40 dots per inch.
std::vector<Page> render(const std::string& pdf, const std::string& dir) {
    const lab_test::Run r =
        lab_test::run("pdftoppm -r 40 -gray " + lab_test::quoted(pdf) + " " + lab_test::quoted(dir + "/page"), 120);
    EXPECT_EQ(r.status, 0) << pdf << ": " << r.output;
    std::vector<Page> pages;
    for (const std::string& name : files_in(dir, ".pgm")) pages.push_back(read_pgm(suite::read_file(dir + "/" + name + ".pgm")));
    return pages;
}

// tour/run --handout DIR [NAME].
lab_test::Run make_handouts(const std::string& dir, const std::string& name) {
    return lab_test::run("SUITE_BUILD_DIR=" + lab_test::quoted(BUILD_DIR) + " sh " +
                             lab_test::quoted(source_dir + "/lab/handout") + " " + lab_test::quoted(dir) + " " + name,
                         600);
}

TEST(Handouts, TheReleasesAreTheTourAsItIsNowAndPrintWhole) {
    for (const char* tool : {"strace", "mandoc", "pdftoppm"})
        if (suite::find_tool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    if (suite::find_tool("chromium-headless-shell").empty() && suite::find_tool("chromium").empty())
        GTEST_SKIP() << "no headless Chromium here (apt-get install chromium-headless-shell)";
    suite::TempDir made("lab-handouts");
    const lab_test::Run r = make_handouts(made.path(), "");
    ASSERT_EQ(r.status, 0) << r.output;

    const std::string release = source_dir + "/docs/handouts";
    const std::vector<std::string> names = files_in(made.path(), ".html");
    EXPECT_EQ(names, files_in(release, ".html"));
    std::vector<std::string> pages = names;
    std::erase(pages, "index");
    EXPECT_EQ(pages, files_in(release, ".pdf"));
    EXPECT_EQ(pages, files_in(release, ".svg"));
    EXPECT_EQ(suite::read_file(release + "/handout.css"), suite::read_file(made.path() + "/handout.css"));
    // A page's argument in italics, as the page shows it: not "forks workers worker processes".
    EXPECT_NE(suite::read_file(made.path() + "/chorus.html").find("forks <i>workers</i> worker processes"),
              std::string::npos);
    for (const std::string& name : names) {
        if (name == "index") continue;
        std::vector<std::string> now = stable_parts(suite::read_file(made.path() + "/" + name + ".html"));
        const std::vector<std::string> then = stable_parts(suite::read_file(release + "/" + name + ".html"));
        if (now != then) {
            // A scene that did not go as expected on a loaded machine gets a
            // second run; a stale handout is stale in both.
            suite::TempDir again("lab-handout");
            make_handouts(again.path(), name);
            now = stable_parts(suite::read_file(again.path() + "/" + name + ".html"));
        }
        EXPECT_GE(now.size(), 5U) << name;
        const std::string page = suite::read_file(made.path() + "/" + name + ".html");
        EXPECT_EQ(page.find_first_of("\x01\x02\b"), std::string::npos)
            << name << ": the terminal's markup left in";
        for (size_t i = 0; i < std::max(now.size(), then.size()); ++i) {
            const std::string a = i < then.size() ? then[i] : "(nothing)", b = i < now.size() ? now[i] : "(nothing)";
            EXPECT_EQ(a, b) << "docs/handouts/" << name
                            << ".html is stale: make it again with tour/run --handout docs/handouts";
            if (a != b) break;
        }

        suite::TempDir pictures("lab-pages");
        const std::vector<Page> pages = render(made.path() + "/" + name + ".pdf", pictures.path());
        ASSERT_GE(pages.size(), 2U) << name << ": a page of text and one of its diagram";
        for (size_t i = 0; i < pages.size(); ++i) {
            const Page& p = pages[i];
            ASSERT_GT(p.width, 0) << name << " page " << i + 1 << " did not render";
            // The margin is 14 mm; nothing within 5 mm (8 dots) of an edge.
            const int edge = 8;
            int left = p.width, right = -1, inked = 0;
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x) {
                    if (!p.ink(x, y)) continue;
                    ++inked;
                    left = std::min(left, x);
                    right = std::max(right, x);
                    EXPECT_TRUE(x >= edge && x < p.width - edge && y >= edge && y < p.height - edge)
                        << name << " page " << i + 1 << ": ink at " << x << "," << y << ", at the page's edge";
                    if (x < edge || x >= p.width - edge || y < edge || y >= p.height - edge) return;
                }
            EXPECT_GT(inked, 0) << name << " page " << i + 1 << " is blank";
            if (i + 1 == pages.size()) {  // the diagram: across much of the width, within it
                EXPECT_GT(right - left, p.width / 3) << name << "'s diagram is " << right - left << " dots wide";
            }
        }
    }
}

}  // namespace
