// Key to panel through the shortcut command, as a desktop that holds the keys runs it: from the
// exec of `brinvo --shortcut history` to the history panel mapped on screen, with the program
// running in the test desktop; and the command alone (exec to exit). Target: <= 0.3 s on an idle
// machine.
//
//   bench_ShortcutCommandBench [samples, default 15]
//
// Started outside the test desktop it runs itself inside scripts/test-desktop.
#include "ProcessSignal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

// Whether a viewable window titled title is on the display.
class WindowWatch {
public:
    WindowWatch()
        : m_c(xcb_connect(nullptr, nullptr))
        , m_root(xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root)
    {
    }
    ~WindowWatch() { xcb_disconnect(m_c); }
    bool shown(const QByteArray& title) { return find(m_root, title); }

private:
    QByteArray name(xcb_window_t w)
    {
        auto* reply = xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
        QByteArray value;
        if (reply) {
            value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
            free(reply);
        }
        return value;
    }
    bool viewable(xcb_window_t w)
    {
        auto* reply = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, w), nullptr);
        const bool yes = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        free(reply);
        return yes;
    }
    bool find(xcb_window_t w, const QByteArray& title)
    {
        auto* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, w), nullptr);
        if (!tree)
            return false;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        bool found = false;
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i)
            found = (name(children[i]) == title && viewable(children[i])) || find(children[i], title);
        free(tree);
        return found;
    }
    xcb_connection_t* m_c;
    xcb_window_t m_root;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the command; the milliseconds until shown(title) is as wanted, or none after 10 s. exitMs
// gets the time to the command's exit.
std::optional<double> pressUntil(WindowWatch& watch, bool wanted, double& exitMs)
{
    QElapsedTimer timer;
    timer.start();
    QProcess command;
    command.start(QStringLiteral(BRINVO_PROGRAM_PATH), { QStringLiteral("--shortcut"), QStringLiteral("history") });
    std::optional<double> ms;
    exitMs = -1;
    while (timer.elapsed() < 10000 && (!ms || exitMs < 0)) {
        if (!ms && watch.shown("Transcript History") == wanted)
            ms = double(timer.nsecsElapsed()) / 1e6;
        if (exitMs < 0 && command.state() == QProcess::NotRunning)
            exitMs = double(timer.nsecsElapsed()) / 1e6;
        if (exitMs < 0)
            command.waitForFinished(1);
        else
            QThread::usleep(500);
    }
    command.waitForFinished();
    if (command.exitCode() != 0)
        std::fprintf(stderr, "the command failed: %s\n", command.readAllStandardError().constData());
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("TEST_DESKTOP_DIR")) {
        std::vector<char*> args { const_cast<char*>(BRINVO_TEST_DESKTOP) };
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(BRINVO_TEST_DESKTOP, args.data());
        std::perror("scripts/test-desktop");
        return 1;
    }
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(1, atoi(argv[1])) : 15;

    // A database already there: the program starts as on every day but the first (no wizard).
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    for (const char* folder : { "/Veskel", "/Veskel-Dev" }) {
        QDir().mkpath(data + folder);
        QFile(data + folder + "/tamblix.db").open(QIODevice::WriteOnly | QIODevice::Append);
    }
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(BRINVO_PROGRAM_PATH), {});
    WindowWatch watch;
    // Running once the command reaches it.
    QElapsedTimer started;
    started.start();
    bool up = false;
    while (!up && started.elapsed() < 60000) {
        QProcess probe;
        probe.start(QStringLiteral(BRINVO_PROGRAM_PATH), { QStringLiteral("--shortcut"), QStringLiteral("history") });
        probe.waitForFinished();
        up = probe.exitCode() == 0;
        if (!up)
            QThread::msleep(200);
    }
    if (!up) {
        std::fprintf(stderr, "the program never took a shortcut command\n");
        return 1;
    }
    // The probe opened the panel (its first showing builds it): closed again before the samples.
    double exitMs = 0;
    QElapsedTimer first;
    first.start();
    while (!watch.shown("Transcript History") && first.elapsed() < 10000)
        QThread::msleep(5);
    pressUntil(watch, false, exitMs);

    std::vector<double> shows, exits;
    for (int s = 0; s < samples; ++s) {
        const auto shown = pressUntil(watch, true, exitMs);
        if (!shown) {
            std::fprintf(stderr, "the panel did not show within 10 s\n");
            return 1;
        }
        shows.push_back(*shown);
        exits.push_back(exitMs);
        if (!pressUntil(watch, false, exitMs)) {
            std::fprintf(stderr, "the panel did not hide within 10 s\n");
            return 1;
        }
        QThread::msleep(300);
    }
    ProcessSignal::send(program.processId(), SIGTERM);
    if (!program.waitForFinished(10000))
        program.kill();

    const double showMs = median(shows);
    std::printf("ShortcutCommandBench: %d samples (median, max)\n", samples);
    std::printf("%-34s %8.0f %8.0f   %s\n", "command to panel shown (ms)", showMs, *std::max_element(shows.begin(), shows.end()),
        showMs <= 300 ? "<= 300 ms: met" : "<= 300 ms: MISSED");
    std::printf("%-34s %8.0f %8.0f\n", "command exec to exit (ms)", median(exits), *std::max_element(exits.begin(), exits.end()));
    return 0;
}
