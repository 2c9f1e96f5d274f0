// The manual pages: each one is clean for mandoc's linter and for man, and
// the messages it quotes are the program's own. A page quotes a message with
// the Ql macro, written as the program's source spells it; every other
// literal in a page uses other macros.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "process.hpp"
#include "page_lint.hpp"
#include "registry.hpp"

namespace {

namespace fs = std::filesystem;

using Program = suite::ProgramEntry;

const std::vector<Program>& programs = suite::registry();

}  // namespace

namespace suite {
void PrintTo(const ProgramEntry& p, std::ostream* os) {
    *os << p.name;
}
}  // namespace suite

namespace {

fs::path page_path(const std::string& name) {
    return fs::path(SOURCE_DIR) / "man" / (name + ".1");
}

// A search path in which mandoc finds the suite's pages, so that references
// between them count as found; the system's own directories follow. (At its
// default level the linter looks for references in /usr/share/man alone,
// where the suite's pages are not; at the style level it follows MANPATH.)
const std::string& manual_path() {
    static const std::string path = [] {
        fs::path dir = fs::temp_directory_path() / ("manual_test." + std::to_string(getpid()));
        fs::create_directories(dir / "man1");
        for (const auto& p : programs) {
            std::error_code ec;
            fs::create_symlink(page_path(p.name), dir / "man1" / (p.name + ".1"), ec);
        }
        std::atexit(
            [] { fs::remove_all(fs::temp_directory_path() / ("manual_test." + std::to_string(getpid()))); });
        return dir.string() + ":";  // the trailing colon appends the default path
    }();
    return path;
}

// Turns the printf conversions of a format into plain %s, so that a page
// may write "%s" where the source bounds the text with "%.*s".
std::string conversions_plain(const std::string& format) {
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        size_t j = format.find_first_not_of("-+ #0123456789.*hlzjtL", i + 1);
        if (j != std::string::npos &&
            std::string_view("diouxXcsp").find(format[j]) != std::string_view::npos) {
            out += "%s";
            i = j;
        } else {
            out += format[i];
        }
    }
    return out;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The texts a page quotes with Ql ("Ql" then a quoted argument), with mdoc's
// escapes undone.
std::vector<std::string> quoted_messages(const std::string& page) {
    std::vector<std::string> found;
    for (size_t at = page.find("Ql \""); at != std::string::npos; at = page.find("Ql \"", at + 1)) {
        if (at > 0 && page[at - 1] != '.' && page[at - 1] != ' ') continue;
        std::string text;
        size_t i = at + 4;
        for (; i < page.size() && page[i] != '\n'; ++i) {
            if (page[i] != '"') {
                text += page[i];
            } else if (i + 1 < page.size() && page[i + 1] == '"') {
                text += '"';
                ++i;
            } else {
                break;
            }
        }
        text = replace_all(text, "\\&", "");
        text = replace_all(text, "\\(dq", "\"");
        text = replace_all(text, "\\-", "-");
        found.push_back(replace_all(text, "\\e", "\\"));
    }
    return found;
}

// Whether the source just before a literal opens a call that prints it.
bool opens_printing_call(const std::string& before) {
    const auto end = before.find_last_not_of(" \t");
    if (end == std::string::npos || before[end] != '(') return false;
    const auto name_end = before.find_last_not_of(" \t", end - 1);
    if (name_end == std::string::npos) return false;
    for (const std::string name : {"printf", "puts", "perror", "fputs"}) {
        if (name_end + 1 < name.size() || before.compare(name_end + 1 - name.size(), name.size(), name) != 0)
            continue;
        const size_t start = name_end + 1 - name.size();
        if (start == 0 ||
            !(std::isalnum(static_cast<unsigned char>(before[start - 1])) || before[start - 1] == '_'))
            return true;
    }
    return false;
}

struct Literal {
    std::string text;      // as written between the quotes, escapes and all
    bool printed = false;  // the first argument of printf, puts, perror or fputs
};

// The string literals of a C++ source, adjacent ones joined, comments skipped.
std::vector<Literal> string_literals(const std::string& src) {
    std::vector<Literal> found;
    bool joinable = false;
    for (size_t i = 0; i < src.size(); ++i) {
        if (src.compare(i, 2, "//") == 0) {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
        } else if (src.compare(i, 2, "/*") == 0) {
            i = src.find("*/", i);
            if (i == std::string::npos) break;
            ++i;
        } else if (src[i] == '\'') {
            for (++i; i < src.size() && src[i] != '\''; ++i)
                if (src[i] == '\\') ++i;
        } else if (src[i] == '"') {
            size_t start = ++i;
            for (; i < src.size() && src[i] != '"'; ++i)
                if (src[i] == '\\') ++i;
            std::string text = src.substr(start, i - start);
            if (joinable) {
                found.back().text += text;
            } else {
                size_t line_start = src.rfind('\n', start - 1);
                std::string before = src.substr(line_start + 1, start - 1 - (line_start + 1));
                found.push_back({text, opens_printing_call(before)});
            }
            joinable = true;
            continue;
        } else if (!std::isspace(static_cast<unsigned char>(src[i]))) {
            joinable = false;
        }
    }
    return found;
}

// A page's quote matches a literal written with or without its line end.
bool same_message(const std::string& quoted, const std::string& literal) {
    const std::string q = conversions_plain(quoted), l = conversions_plain(literal);
    return q == l || q + "\\n" == l;
}

class Manual : public testing::TestWithParam<Program> {};

TEST_P(Manual, PageIsCleanForMandocAndMan) {
    const Program& p = GetParam();
    ASSERT_TRUE(fs::exists(page_path(p.name))) << page_path(p.name);
    for (const auto& problem : manual::page_problems(page_path(p.name), manual_path())) ADD_FAILURE() << problem;
}

// The README's table of programs gives each one's source and model as the
// registry does.
TEST(Readme, ListsEveryProgramWithItsSourceAndModel) {
    const std::string readme = suite::read_file(fs::path(SOURCE_DIR) / "README.md");
    for (const auto& p : programs) {
        const std::string row = "| `" + p.name + "` | `" + p.source() + "` | " + p.model + " |";
        EXPECT_NE(readme.find("\n" + row), std::string::npos) << "README.md has no row starting " << row;
    }
}

TEST_P(Manual, QuotesOnlyWhatTheProgramPrintsAndAllOfIt) {
    const Program& p = GetParam();
    const auto literals = string_literals(suite::read_file(fs::path(SOURCE_DIR) / p.source()));
    ASSERT_FALSE(literals.empty()) << p.source();
    const auto quoted = quoted_messages(suite::read_file(page_path(p.name)));
    for (const auto& q : quoted) {
        bool in_source = false;
        for (const auto& l : literals) in_source = in_source || same_message(q, l.text);
        EXPECT_TRUE(in_source) << p.name << ".1 quotes \"" << q << "\", which " << p.source()
                               << " does not print";
    }
    for (const auto& l : literals) {
        if (!l.printed) continue;
        bool in_page = false;
        for (const auto& q : quoted) in_page = in_page || same_message(q, l.text);
        EXPECT_TRUE(in_page) << p.source() << " prints \"" << l.text << "\", which " << p.name
                             << ".1 does not quote";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, Manual, testing::ValuesIn(programs),
                         [](const testing::TestParamInfo<Program>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
