// knocker: a connection prober, each address in turn.
#include <cstring>

#include "isolation.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

constexpr int knocker_open_port = 3606;
constexpr int knocker_closed_port = 3607;

// knocker writes each refusal on standard error before its verdict on
// standard output, within a moment: the transcript shows its lines in the
// order of its writes, not in the order the tour happened to read the two.
Settings in_written_order(const Settings& settings) {
    Settings s = settings;
    s.written_order = true;
    return s;
}

// Runs knocker once to its end and checks what it printed; its exit status
// tells whether it connected.
void knock(Stage& stage, const std::string& host, int port, const std::string& out, const std::string& err) {
    Transcript& t = stage["knocker"];
    Program knocker(t, in_written_order(stage.settings), "knocker", arguments({host, std::to_string(port)}));
    const bool connects = out.find("ok IPv") != std::string::npos;
    if (!check_exit(t, knocker, suite::exited(connects ? 0 : 1))) return;
    t.check(knocker.process().output() == out, "standard output " + block(out),
            block(knocker.process().output()));
    t.check(knocker.process().errors() == err, "standard error " + block(err),
            block(knocker.process().errors()));
}

// IPv6 is tried once per interface other than lo, so the namespace gets two.
void knock_over_ipv6(Stage& stage) {
    Transcript& t = stage["knocker"];
    std::vector<unsigned> interfaces;
    try {
        suite::add_veth("tour0", "tour1", "", false);
        interfaces = suite::interfaces_but_lo();
    } catch (const std::exception&) {
        interfaces.clear();
    }
    t.sync();
    if (interfaces.empty()) {
        t.event("no interface besides lo here: knocker makes no IPv6 attempt");
        knock(stage, "::1", knocker_open_port, "Connection Failed\n", "");
        return;
    }
    std::string indices;
    for (unsigned i : interfaces) indices += " " + std::to_string(i);
    t.event("the tour adds a pair of interfaces, tour0 and tour1, to its namespace: indices" + indices);
    knock(stage, "::1", knocker_open_port,
          "Connection ID==>" + std::to_string(interfaces[0]) + "\nok IPv6 connect\n", "");
    std::string ids, refusals;
    for (unsigned i : interfaces) {
        ids += "Connection ID==>" + std::to_string(i) + "\n";
        refusals += "Connection failed\n: " + std::string(std::strerror(ECONNREFUSED)) + "\n";
    }
    knock(stage, "::1", knocker_closed_port, ids + "Connection Failed\n", refusals);
    suite::remove_link("tour0");  // before the aside, at which a paced tour may end the scene
    t.aside("one attempt per interface but lo, each with that interface's index as the scope");
    t.aside(
        "each refusal takes two lines on standard error, as knocker's page has it: its message "
        "\"Connection failed\\n\" ends in a newline of its own, so perror's \": \" and the error text "
        "start the next line");
}

void knocker_scene(Stage& stage) {
    Transcript& t = stage["knocker"];
    if (!ports_free(stage, t, {knocker_open_port, knocker_closed_port})) return;
    if (const std::string why = written_order_unknown(in_written_order(stage.settings)); !why.empty())
        t.aside("knocker's two streams are shown in the order the tour read them, which may not be the "
                "order knocker wrote them: " + why);
    Program canyon(t, stage.settings, "canyon", arguments({std::to_string(knocker_open_port)}));
    if (!wait_until_listening(t, canyon, knocker_open_port)) return;
    t.aside("canyon listens on every address of either family; nothing listens on port " +
            std::to_string(knocker_closed_port));

    knock(stage, "127.0.0.1", knocker_open_port, "ok IPv4connect\n", "");
    t.check(canyon.wait_output("IP VERSION 10 10\n"), "canyon sees knocker's connection");
    t.aside("knocker connects, sends nothing and ends: canyon sees a client that comes and goes");
    knock(stage, "127.0.0.1", knocker_closed_port, "Connection Failed\n", "");
    if (stage.settings.isolated)
        knock_over_ipv6(stage);
    else
        t.aside("(IPv6 needs interfaces besides lo; the tour shows it in a private namespace only)");
    end_by_interrupt(t, canyon);
}

}  // namespace

const bool declared = declare({
    .scenes = {
    {{"knocker"}, knocker_scene, 1.0, {{"knocker", {{other_unit("one probe", Unit::whole)}, {}}}}},
    },
    .unguarded = {
        {"knocker", "ends with its run"},
    },
    .file = __FILE__,
});

}  // namespace tour
