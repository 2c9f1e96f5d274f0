// The handouts and the README's diagrams, drawn by every build
// (cmake/docs.cmake) from the recordings of one run of the tour kept in
// docs/recordings: drawn here again from them, by the tour alone with no
// program beside it, they are what the build drew and what docs/diagrams
// holds, byte for byte; a handout made from a fresh run of the tour says what
// the recordings' says, in every part that does not change from run to run.
// Printed by headless Chromium, every page renders, nothing reaches the
// page's edge, and each diagram fits the page's width (read back with
// poppler's pdftoppm); every word of every page prints 7 points high or more
// on A4, the diagram's pages come in order, each naming the lanes of its
// rows, and each handout says what its scene measured and which of the lab's
// questions ask about its program (read back with poppler's pdftotext).
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "lab_support.hpp"
#include "process.hpp"
#include "registry.hpp"

namespace {

const std::string source_dir = SOURCE_DIR;

std::vector<std::string> files_in(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string n = e->d_name; n.ends_with(suffix))
                names.push_back(n.substr(0, n.size() - suffix.size()));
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
        const size_t end =
            html.find("</p", at) < html.find("</pre", at) ? html.find("</p", at) : html.find("</pre", at);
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
    const lab_test::Run r = lab_test::run(
        "pdftoppm -r 40 -gray " + lab_test::quoted(pdf) + " " + lab_test::quoted(dir + "/page"), 120);
    EXPECT_EQ(r.status, 0) << pdf << ": " << r.output;
    std::vector<Page> pages;
    for (const std::string& name : files_in(dir, ".pgm"))
        pages.push_back(read_pgm(suite::read_file(dir + "/" + name + ".pgm")));
    return pages;
}

// What the build drew from docs/recordings (cmake/docs.cmake).
const std::string build_docs = std::string(BUILD_DIR) + "/docs";

// The tour binary alone in a folder of its own, as lab/handout finds it
// (SUITE_BUILD_DIR/bin/tour): there is no program beside it to run.
std::string tour_alone(const suite::TempDir& dir) {
    std::filesystem::create_directories(dir.path() + "/bin");
    std::filesystem::copy_file(std::string(BUILD_DIR) + "/bin/tour", dir.path() + "/bin/tour");
    return dir.path();
}

// lab/handout ARGS in the source tree, with the tour of `build`; the paths
// in ARGS are the source tree's, as the build gives them.
lab_test::Run handout(const std::string& build, const std::string& args) {
    return lab_test::run("cd " + lab_test::quoted(source_dir) +
                             " && SUITE_BUILD_DIR=" + lab_test::quoted(build) + " sh lab/handout " + args,
                         600);
}

// tour/run --handout --no-pdf DIR NAME: a fresh run's handout, HTML only.
lab_test::Run fresh_handout(const std::string& dir, const std::string& name) {
    return handout(BUILD_DIR, "--no-pdf " + lab_test::quoted(dir) + " " + name);
}

std::vector<std::string> registry_names() {
    std::vector<std::string> names;
    for (const auto& p : suite::registry()) names.push_back(p.name);
    std::sort(names.begin(), names.end());
    return names;
}

// The programs recorded in docs/recordings, each of which has a handout: a
// program of the registry needs no recording.
std::vector<std::string> recorded_names() {
    std::vector<std::string> names;
    for (const std::string& name : registry_names())
        if (std::filesystem::exists(source_dir + "/docs/recordings/" + name + ".record"))
            names.push_back(name);
    return names;
}

// Whether a question of the lab's sheets runs the program: its command
// ("Run: `tour/run …`") names it, or one of its guards.
bool asked_in_a_sheet(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator(source_dir + "/lab")) {
        if (entry.path().extension() != ".md") continue;
        for (const std::string& line : suite::lines_of(suite::read_file(entry.path().string()))) {
            if (!line.starts_with("Run: `tour/run ")) continue;
            std::istringstream words(line.substr(15, line.find('`', 15) - 15));
            for (std::string word; words >> word;)
                if (word == name || word.starts_with(name + ":")) return true;
        }
    }
    return false;
}

// What reading the printed handouts needs here, or why there are none.
std::string missing_tools() {
    for (const char* tool : {"pdftoppm", "pdftotext"})
        if (suite::find_tool(tool).empty())
            return std::string(tool) + " is not installed (poppler-utils has pdftoppm and pdftotext)";
    if (!HANDOUT_PDFS)
        return "the build found no headless Chromium (apt-get install chromium-headless-shell, then "
               "configure "
               "again): it printed no handout";
    return "";
}

// A word as pdftotext -bbox places it, in points from the page's top left.
struct Word {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    std::string text;
};

struct PrintedPage {
    double width = 0, height = 0;
    std::vector<Word> words;
};

std::string unescaped(std::string s) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
            s.replace(at, from.size(), to);
    return s;
}

// Each page of the PDF with its words, in the order they are printed.
std::vector<PrintedPage> printed(const std::string& pdf) {
    const lab_test::Run r = lab_test::run("pdftotext -bbox " + lab_test::quoted(pdf) + " - 2>/dev/null", 120);
    EXPECT_EQ(r.status, 0) << pdf << ": " << r.output;
    std::vector<PrintedPage> pages;
    size_t at = 0;
    for (size_t end; at < r.output.size(); at = end + 1) {
        end = r.output.find('\n', at);
        if (end == std::string::npos) end = r.output.size();
        const std::string line = r.output.substr(at, end - at);
        PrintedPage page;
        Word w;
        int used = 0;
        if (const size_t p = line.find("<page width=");
            p != std::string::npos && std::sscanf(line.c_str() + p, "<page width=\"%lf\" height=\"%lf\"",
                                                  &page.width, &page.height) == 2) {
            pages.push_back(page);
        } else if (const size_t q = line.find("<word xMin=");
                   q != std::string::npos && !pages.empty() &&
                   std::sscanf(line.c_str() + q,
                               "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">%n", &w.x1, &w.y1,
                               &w.x2, &w.y2, &used) == 4) {
            const std::string rest = line.substr(q + static_cast<size_t>(used));
            w.text = unescaped(rest.substr(0, rest.find("</word>")));
            pages.back().words.push_back(w);
        }
    }
    return pages;
}

// A word without the comma, colon or full stop that follows it in a sentence.
std::string bare(std::string word) {
    while (!word.empty() && std::string(",.:;").find(word.back()) != std::string::npos) word.pop_back();
    return word;
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Every page A4, every word on it 7 points high or more.
void expect_every_word_seven_points_high(const std::string& name, const std::vector<PrintedPage>& pages) {
    ASSERT_FALSE(pages.empty()) << name;
    for (size_t i = 0; i < pages.size(); ++i) {
        const PrintedPage& p = pages[i];
        const double small = std::min(p.width, p.height), large = std::max(p.width, p.height);
        EXPECT_TRUE(std::abs(small - 595.3) < 2 && std::abs(large - 841.9) < 2)
            << name << " page " << i + 1 << " is " << p.width << " by " << p.height << " points, not A4";
        ASSERT_FALSE(p.words.empty()) << name << " page " << i + 1 << " has no words";
        const Word& least =
            *std::min_element(p.words.begin(), p.words.end(),
                              [](const Word& a, const Word& b) { return a.y2 - a.y1 < b.y2 - b.y1; });
        EXPECT_GE(least.y2 - least.y1, 7.0) << name << " page " << i + 1 << ": \"" << least.text
                                            << "\" prints " << least.y2 - least.y1 << " points high";
    }
}

std::string attribute(const std::string& element, const std::string& name) {
    const size_t at = element.find(" " + name + "=\"");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 3;
    return element.substr(from, element.find('"', from) - from);
}

std::string text_of(const std::string& element) {
    const size_t from = element.find('>') + 1;
    return unescaped(element.substr(from, element.find("</text>") - from));
}

// A lane of a diagram: its name, and from where to where it is drawn.
struct Lane {
    std::string name;
    double top = 0, bottom = 0;
};

// After the pages of text, the diagram's, each captioned "NAME: its
// diagram, page K of N", none left over and none missing; each names every
// lane drawn over any of its rows, which the SVG gives with the time each
// row is labelled with.
void expect_diagram_pages(const std::string& dir, const std::string& name,
                          const std::vector<PrintedPage>& pages) {
    std::map<std::string, double> time_at;            // "0.0123" -> the y of the row labelled with it
    std::map<std::string, std::string> lane_names;    // by x
    std::vector<std::pair<std::string, Lane>> lanes;  // by x
    const std::string svg = suite::read_file(dir + "/" + name + ".svg");
    for (size_t at = 0; (at = svg.find('<', at)) != std::string::npos; ++at) {
        const std::string element = svg.substr(at, svg.find('\n', at) - at);
        const std::string cls = attribute(element, "class");
        if (element.starts_with("<text ") && cls == "time")
            time_at[words_of(text_of(element)).at(0)] = std::stod(attribute(element, "y"));
        else if (element.starts_with("<text ") && cls == "lanename")
            lane_names[attribute(element, "x")] = text_of(element);
        else if (element.starts_with("<line ") && (cls == "lane" || cls == "client"))
            lanes.push_back({attribute(element, "x1"),
                             {"", std::stod(attribute(element, "y1")), std::stod(attribute(element, "y2"))}});
    }
    ASSERT_FALSE(time_at.empty()) << name;
    ASSERT_FALSE(lanes.empty()) << name;
    for (auto& [x, lane] : lanes) {
        lane.name = lane_names[x];
        EXPECT_FALSE(lane.name.empty()) << name << ": the lane at " << x << " has no name";
    }

    size_t first = pages.size();
    for (size_t i = 0; i < pages.size() && first == pages.size(); ++i) {
        const std::vector<Word>& w = pages[i].words;
        if (w.size() > 4 && w[0].text == name + ":" && w[1].text == "its" && w[2].text == "diagram,")
            first = i;
    }
    ASSERT_GE(first, 1U) << name << ": no page of text before the diagram";
    ASSERT_LT(first, pages.size()) << name << ": no page of its diagram";
    const size_t count = pages.size() - first;
    for (size_t i = first; i < pages.size(); ++i) {
        std::vector<std::string> words;
        for (const Word& w : pages[i].words) words.push_back(w.text);
        const std::string caption =
            name + ": its diagram, page " + std::to_string(i - first + 1) + " of " + std::to_string(count);
        std::string start;
        for (size_t j = 0; j < words.size() && j < words_of(caption).size(); ++j)
            start += (j ? " " : "") + words[j];
        EXPECT_EQ(bare(start), caption) << name << " page " << i + 1;

        double top = 1e9, bottom = -1;
        for (const std::string& w : words)
            if (const auto t = time_at.find(w); t != time_at.end())
                top = std::min(top, t->second), bottom = std::max(bottom, t->second);
        if (bottom < 0) continue;  // rows that share the time of the page before
        for (const auto& [x, lane] : lanes) {
            if (lane.top > bottom || lane.bottom < top) continue;
            const std::vector<std::string> want = words_of(lane.name);
            bool named = false;
            for (size_t j = 0; j + want.size() <= words.size() && !named; ++j) {
                named = true;
                for (size_t k = 0; k < want.size() && named; ++k) named = bare(words[j + k]) == want[k];
            }
            EXPECT_TRUE(named) << name << " page " << i + 1 << " draws the lane of " << lane.name
                               << " and does not name it";
        }
    }
}

// The sentence on what the scene measured: its count of checks, and each
// unit of work's count of calls as the page's cost lines have it; then the
// lab's questions about the program. Returns the sentences.
std::string measured_and_asked(const std::string& name, const std::string& html) {
    std::smatch m;
    if (!std::regex_search(html, m, std::regex("<p class=\"h-run stable\">([^<]*)</p>"))) {
        ADD_FAILURE() << name << ": no sentence on what its scene measured";
        return "";
    }
    const std::string sentence = m[1];
    EXPECT_TRUE(std::regex_search(
        sentence,
        std::regex(
            R"(^This run of the scene made \d+ checks?, (all as expected|\d+ of them not as expected))")))
        << name << ": " << sentence;
    const size_t costs = html.find("<h2>What one unit of work costs</h2>");
    const std::string pre =
        costs == std::string::npos ? "" : html.substr(costs, html.find("</pre>", costs) - costs);
    const std::regex cost_line(R"(cost: (.*?): (\d[\d ]*) system calls?)");
    int units = 0;
    for (std::sregex_iterator c(pre.begin(), pre.end(), cost_line), end; c != end; ++c, ++units) {
        const std::string unit = (*c)[1], calls = (*c)[2];
        const size_t at = sentence.find(" for " + unit);
        if (at == std::string::npos) {
            ADD_FAILURE() << name << ": the sentence leaves out " << unit << ": " << sentence;
            continue;
        }
        std::smatch n;
        const std::string before = sentence.substr(0, at);
        EXPECT_TRUE(std::regex_search(before, n, std::regex(R"((\d[\d ]*?)( system calls?)?$)")) &&
                    n[1] == calls)
            << name << ": " << unit << " costs " << calls << " calls, but the sentence says: " << sentence;
    }
    EXPECT_GT(units, 0) << name << ": no cost line";
    if (asked_in_a_sheet(name)) {
        EXPECT_NE(sentence.find("The lab asks about " + name + " in question"), std::string::npos)
            << sentence;
    } else {
        EXPECT_TRUE(sentence.ends_with("No question of the lab's sheets is about " + name + ".")) << sentence;
    }
    return sentence;
}

// Every program's handout, and the README's diagrams, are what the build
// drew from docs/recordings; drawn here again from them by the tour alone,
// they are the same, byte for byte.
TEST(Handouts, AreTheCommittedRecordingsDrawnAsTheBuildDrewThem) {
    if (suite::find_tool("mandoc").empty()) GTEST_SKIP() << "mandoc is not installed";
    suite::TempDir alone("lab-tour-alone");
    const std::string build = tour_alone(alone);
    suite::TempDir again("lab-handouts");
    const lab_test::Run r =
        handout(build, "--no-pdf --render docs/recordings " + lab_test::quoted(again.path()));
    ASSERT_EQ(r.status, 0) << r.output;

    std::vector<std::string> pages = recorded_names();
    EXPECT_EQ(files_in(again.path(), ".svg"), pages);
    pages.push_back("index");
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(files_in(again.path(), ".html"), pages);
    EXPECT_EQ(files_in(build_docs + "/handouts", ".html"), pages);
    for (const char* suffix : {".html", ".svg", ".css"})
        for (const std::string& name : files_in(again.path(), suffix))
            EXPECT_EQ(suite::read_file(again.path() + "/" + name + suffix),
                      suite::read_file(build_docs + "/handouts/" + name + suffix))
                << name << suffix << " drawn again from docs/recordings is not what the build drew";
    // A page's argument in italics, as the page shows it: not "forks workers worker processes".
    EXPECT_NE(suite::read_file(again.path() + "/chorus.html").find("forks <i>workers</i> worker processes"),
              std::string::npos);
    for (const std::string& name : pages)
        EXPECT_EQ(suite::read_file(again.path() + "/" + name + ".html").find_first_of("\x01\x02\b"),
                  std::string::npos)
            << name << ": the terminal's markup left in";
}

// The README's diagrams are the tour's drawings of the committed recordings,
// each of a program of the registry, and the recordings are compact and
// name no folder of the machine they were made on.
TEST(Docs, DiagramsAreTheCommittedRecordingsDrawn) {
    suite::TempDir alone("lab-tour-alone");
    const std::string build = tour_alone(alone);
    const lab_test::Run r = lab_test::run(
        "cd " + lab_test::quoted(source_dir) + " && " + lab_test::quoted(build + "/bin/tour") +
            " --render docs/recordings --syscalls --diagrams " + lab_test::quoted(alone.path() + "/diagrams"),
        120);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> recorded = recorded_names();
    EXPECT_EQ(files_in(source_dir + "/docs/recordings", ".record"), recorded)
        << "docs/recordings holds a recording of a program that is not registered";
    const std::vector<std::string> diagrams = files_in(source_dir + "/docs/diagrams", ".svg");
    for (const std::string& name : diagrams)
        EXPECT_TRUE(std::binary_search(recorded.begin(), recorded.end(), name))
            << "docs/diagrams/" << name
            << ".svg has no recording to be drawn from: tour/run --handout --record "
            << "docs/recordings " << name;
    for (const std::string& name : recorded) {
        const std::string recording = suite::read_file(source_dir + "/docs/recordings/" + name + ".record");
        EXPECT_NE(recording.find("\nrun compact\n"), std::string::npos)
            << name << ": make it again with tour/run --handout --record docs/recordings " << name;
        for (const std::string& folder : {std::string(SOURCE_DIR) + "/", std::string(BUILD_DIR) + "/"})
            EXPECT_EQ(recording.find(folder), std::string::npos) << name << " names " << folder;
    }
    for (const std::string& name : diagrams) {
        EXPECT_EQ(suite::read_file(alone.path() + "/diagrams/" + name + ".svg"),
                  suite::read_file(source_dir + "/docs/diagrams/" + name + ".svg"))
            << "docs/diagrams/" << name << ".svg is not its recording drawn: draw them again with "
            << "tour/run --render docs/recordings --syscalls --diagrams docs/diagrams >/dev/null";
        EXPECT_EQ(suite::read_file(build_docs + "/diagrams/" + name + ".svg"),
                  suite::read_file(source_dir + "/docs/diagrams/" + name + ".svg"))
            << name;
    }
}

// The handouts the build printed: the checks of each page, and of the words
// and the ink of each PDF.
TEST(Handouts, PrintWhole) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const std::string made = build_docs + "/handouts";
    std::vector<std::string> names = files_in(made, ".html");
    std::erase(names, "index");
    EXPECT_EQ(names, recorded_names());
    EXPECT_EQ(files_in(made, ".pdf"), names);
    std::map<std::string, std::string> said;
    for (const std::string& name : names) {
        said[name] = measured_and_asked(name, suite::read_file(made + "/" + name + ".html"));
        const std::vector<PrintedPage> printed_pages = printed(made + "/" + name + ".pdf");
        expect_every_word_seven_points_high(name, printed_pages);
        expect_diagram_pages(made, name, printed_pages);
        EXPECT_GE(stable_parts(suite::read_file(made + "/" + name + ".html")).size(), 5U) << name;

        suite::TempDir pictures("lab-pages");
        const std::vector<Page> pages = render(made + "/" + name + ".pdf", pictures.path());
        ASSERT_GE(pages.size(), 2U) << name << ": a page of text and one of its diagram";
        for (size_t i = 0; i < pages.size(); ++i) {
            const Page& p = pages[i];
            ASSERT_GT(p.width, 0) << name << " page " << i + 1 << " did not render";
            // The margins are 10 mm or more; nothing within 5 mm (8 dots) of an edge.
            const int edge = 8;
            int left = p.width, right = -1, inked = 0;
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x) {
                    if (!p.ink(x, y)) continue;
                    ++inked;
                    left = std::min(left, x);
                    right = std::max(right, x);
                    EXPECT_TRUE(x >= edge && x < p.width - edge && y >= edge && y < p.height - edge)
                        << name << " page " << i + 1 << ": ink at " << x << "," << y
                        << ", at the page's edge";
                    if (x < edge || x >= p.width - edge || y < edge || y >= p.height - edge) return;
                }
            EXPECT_GT(inked, 0) << name << " page " << i + 1 << " is blank";
            if (i + 1 == pages.size()) {  // the diagram: across much of the width, within it
                EXPECT_GT(right - left, p.width / 3)
                    << name << "'s diagram is " << right - left << " dots wide";
            }
        }
    }
    // The questions whose commands run the program, from its sheet.
    for (const auto& [name, questions] : std::vector<std::pair<std::string, std::string>>{
             {"porter", "questions 19 and 20 of the sheet on the IPv4 echo servers (lab/echo.md)."},
             {"chorus", "questions 12 to 15 of the sheet on the IPv4 echo servers (lab/echo.md)."},
             {"carillon", "question 18 of the sheet on the IPv4 echo servers (lab/echo.md)."},
             {"canyon", "questions 1 to 4, 10 and 11 of the sheet on IPv6 and any family (lab/inet6.md)."},
             {"doorbell", "questions 6 to 9 of the sheet on threads and signals (lab/concurrency.md)."}})
        EXPECT_TRUE(said[name].ends_with("The lab asks about " + name + " in " + questions)) << said[name];
}

// Where the build found no headless Chromium, the handouts are HTML, and a
// line says so: a build that is this one but for the browser its cache
// names, and the same tools on the PATH, but the browsers.
TEST(Handouts, WithoutABrowserAreHtmlAndSaySo) {
    if (suite::find_tool("mandoc").empty()) GTEST_SKIP() << "mandoc is not installed";
    suite::TempDir dir("lab-no-browser");
    const std::string build = dir.path() + "/build";
    std::filesystem::create_directories(build);
    std::filesystem::create_directory_symlink(std::string(BUILD_DIR) + "/bin", build + "/bin");
    std::string cache;
    for (const std::string& line :
         suite::lines_of(suite::read_file(std::string(BUILD_DIR) + "/CMakeCache.txt")))
        cache +=
            (line.starts_with("SUITE_CHROMIUM:") ? "SUITE_CHROMIUM:FILEPATH=SUITE_CHROMIUM-NOTFOUND" : line) +
            "\n";
    dir.write("build/CMakeCache.txt", cache);
    const std::string tools = dir.path() + "/tools";
    std::filesystem::create_directories(tools);
    for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename();
            if (!name.starts_with("chromium") && !std::filesystem::exists(tools + "/" + name))
                std::filesystem::create_symlink(entry.path(), tools + "/" + name, ec);
        }
    }
    const std::string out = dir.path() + "/handouts";
    const lab_test::Run r =
        lab_test::run("PATH=" + lab_test::quoted(tools) + " && cd " + lab_test::quoted(source_dir) +
                          " && SUITE_BUILD_DIR=" + lab_test::quoted(build) +
                          " sh lab/handout --render docs/recordings " + lab_test::quoted(out) + " abacus",
                      120);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "handout: no headless Chromium (apt-get install chromium-headless-shell): HTML only, in " +
                  out + "\n");
    EXPECT_EQ(files_in(out, ".html"), (std::vector<std::string>{"abacus", "index"}));
    EXPECT_EQ(files_in(out, ".pdf"), std::vector<std::string>{});
    EXPECT_EQ(stable_parts(suite::read_file(out + "/abacus.html")),
              stable_parts(suite::read_file(build_docs + "/handouts/abacus.html")));
}

// tour/run --handout DIR NAME makes a handout from a run of the tour now,
// which says what the one drawn from the committed recordings says in every
// part that does not change from run to run: the recordings are the tour as
// it is now. porter: a super-server, two guards, a cost line for each unit.
TEST(Handouts, FromAFreshRunSayWhatTheRecordingsSay) {
    if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    if (suite::find_tool("mandoc").empty()) GTEST_SKIP() << "mandoc is not installed";
    const std::string name = "porter";
    const std::vector<std::string> then =
        stable_parts(suite::read_file(build_docs + "/handouts/" + name + ".html"));
    std::vector<std::string> now;
    // A scene that did not go as expected on a loaded machine gets a second
    // run; a stale recording is stale in both.
    for (int run = 0; run < 2 && now != then; ++run) {
        suite::TempDir fresh("lab-handout");
        const lab_test::Run r = fresh_handout(fresh.path(), name);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string page = suite::read_file(fresh.path() + "/" + name + ".html");
        EXPECT_NE(page.find("Made by <code>tour/run --handout</code> from one run of the tour"),
                  std::string::npos);
        now = stable_parts(page);
        if (run == 0) measured_and_asked(name, page);
    }
    EXPECT_GE(now.size(), 5U) << name;
    for (size_t i = 0; i < std::max(now.size(), then.size()); ++i) {
        const std::string a = i < then.size() ? then[i] : "(nothing)",
                          b = i < now.size() ? now[i] : "(nothing)";
        EXPECT_EQ(a, b) << "docs/recordings/" << name
                        << ".record is stale: make it again with tour/run --handout --record docs/recordings "
                        << name;
        if (a != b) break;
    }
}

}  // namespace
