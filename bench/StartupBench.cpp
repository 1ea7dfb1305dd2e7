// Start-up and idle cost of the program beside a minimal Qt tray program (the floor), inside the
// test desktop: exec to docked tray item, RSS, PSS and threads 10 s after exec, CPU time and
// wake-ups (context switches of all threads) over an idle window. Each figure is printed as
// program / floor, with the targets.
//
//   bench_StartupBench [idle seconds, default 60] [exec samples, default 5]
//
// Started outside the test desktop it runs itself inside scripts/test-desktop.
#include "ProcessSignal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <cstdio>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A "Name:   value kB" field of a /proc file.
double procField(const QString& path, const char* name)
{
    for (const QByteArray& line : readFile(path).split('\n'))
        if (line.startsWith(name))
            return line.mid(qstrlen(name)).trimmed().split(' ').value(0).toDouble();
    return 0;
}

struct Idle {
    double cpuMs = 0;
    std::map<QString, double> switches;
};

double cpuMs(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the command.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// Context switches per thread id; a thread that ends takes its count with it, so the idle figure
// counts the threads alive at its end (those started meanwhile in full).
std::map<QString, double> contextSwitches(qint64 pid)
{
    std::map<QString, double> counts;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString status = tasks + QLatin1Char('/') + task + QStringLiteral("/status");
        counts[task] = procField(status, "voluntary_ctxt_switches:") + procField(status, "nonvoluntary_ctxt_switches:");
    }
    return counts;
}

double switchesSince(const std::map<QString, double>& before, const std::map<QString, double>& after)
{
    double total = 0;
    for (const auto& [task, count] : after) {
        const auto it = before.find(task);
        total += count - (it == before.end() ? 0 : it->second);
    }
    return total;
}

// Finds windows of a WM_CLASS instance name inside the tray host's panel.
class TrayWatch {
public:
    TrayWatch()
    {
        m_c = xcb_connect(nullptr, nullptr);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~TrayWatch() { xcb_disconnect(m_c); }

    bool docked(const QByteArray& instance) { return find(m_root, instance, false); }

private:
    QByteArray wmClass(xcb_window_t w)
    {
        auto* reply = xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
        QByteArray value;
        if (reply) {
            value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
            free(reply);
        }
        return value;
    }
    bool find(xcb_window_t w, const QByteArray& instance, bool insideTray)
    {
        auto* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, w), nullptr);
        if (!tree)
            return false;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int n = xcb_query_tree_children_length(tree);
        bool found = false;
        for (int i = 0; i < n && !found; ++i) {
            const QList<QByteArray> cls = wmClass(children[i]).split('\0'); // instance, class
            if (insideTray && cls.value(0) == instance)
                found = true;
            else
                found = find(children[i], instance, insideTray || cls.value(1) == "trayer");
        }
        free(tree);
        return found;
    }
    xcb_connection_t* m_c;
    xcb_window_t m_root;
};

struct Program {
    QString label;
    QString path;
    QByteArray instance; // WM_CLASS instance name of its windows
};

// Milliseconds from exec to the docked icon; none when it did not dock within 20 s.
std::optional<double> execToTray(const Program& program, TrayWatch& tray, QProcess& process)
{
    QElapsedTimer timer;
    timer.start();
    process.start(program.path, {});
    if (!process.waitForStarted())
        return std::nullopt;
    while (timer.elapsed() < 20000) {
        if (tray.docked(program.instance))
            return double(timer.nsecsElapsed()) / 1e6;
        QThread::usleep(1000);
    }
    return std::nullopt;
}

void stop(QProcess& process)
{
    ProcessSignal::send(process.processId(), SIGTERM);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double execMs = 0, rssMiB = 0, pssMiB = 0, threads = 0, idleCpuMs = 0, wakeupsPerSecond = 0;
};

void row(const char* name, double ours, double floor, const char* format, const char* target)
{
    char a[32], b[32];
    std::snprintf(a, sizeof a, format, ours);
    std::snprintf(b, sizeof b, format, floor);
    std::printf("%-24s %12s %12s %8.2fx   %s\n", name, a, b, floor > 0 ? ours / floor : 0.0, target);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("TEST_DESKTOP_DIR")) {
        // Re-run inside a private desktop with its own tray host.
        std::vector<char*> args { const_cast<char*>(BRINVO_TEST_DESKTOP) };
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(BRINVO_TEST_DESKTOP, args.data());
        std::perror("scripts/test-desktop");
        return 1;
    }
    QCoreApplication app(argc, argv);
    const int idleSeconds = argc > 1 ? std::max(1, atoi(argv[1])) : 60;
    const int samples = argc > 2 ? std::max(1, atoi(argv[2])) : 5;

    QProcess trayHost;
    trayHost.start(QStringLiteral("trayer"), { "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                                 "--width", "120", "--height", "32", "--SetDockType", "true" });
    if (!trayHost.waitForStarted())
        return 1;
    QThread::msleep(1000);
    TrayWatch tray;

    // A database already there: the program starts as on every day but the first (no wizard).
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    for (const char* folder : { "/Veskel", "/Veskel-Dev" }) {
        QDir().mkpath(data + folder);
        QFile(data + folder + "/tamblix.db").open(QIODevice::WriteOnly | QIODevice::Append);
    }

    const std::vector<Program> programs {
        { "brinvo", QStringLiteral(BRINVO_PROGRAM_PATH), "brinvo" },
        { "floor", QStringLiteral(BRINVO_FLOOR_TRAY), QFileInfo(QStringLiteral(BRINVO_FLOOR_TRAY)).fileName().toUtf8() },
    };
    std::vector<Figures> figures(programs.size());

    // Exec to tray: one warm-up start each (migrations, font caches), then alternating samples.
    std::vector<std::vector<double>> exec(programs.size());
    for (int s = -1; s < samples; ++s)
        for (size_t p = 0; p < programs.size(); ++p) {
            QProcess process;
            const auto ms = execToTray(programs[p], tray, process);
            stop(process);
            QThread::msleep(300);
            if (!ms) {
                std::fprintf(stderr, "%s never docked in the tray\n", qPrintable(programs[p].label));
                return 1;
            }
            if (s >= 0)
                exec[p].push_back(*ms);
        }

    // Memory at 10 s and the idle window, both programs side by side.
    std::vector<std::unique_ptr<QProcess>> running;
    for (size_t p = 0; p < programs.size(); ++p) {
        running.push_back(std::make_unique<QProcess>());
        if (!execToTray(programs[p], tray, *running[p]))
            return 1;
    }
    QThread::msleep(10000);
    std::vector<Idle> before(programs.size());
    for (size_t p = 0; p < programs.size(); ++p) {
        const qint64 pid = running[p]->processId();
        const QString rollup = QStringLiteral("/proc/%1/smaps_rollup").arg(pid);
        figures[p].execMs = median(exec[p]);
        figures[p].rssMiB = procField(rollup, "Rss:") / 1024;
        figures[p].pssMiB = procField(rollup, "Pss:") / 1024;
        figures[p].threads = procField(QStringLiteral("/proc/%1/status").arg(pid), "Threads:");
        before[p] = { cpuMs(pid), contextSwitches(pid) };
    }
    QThread::msleep(quint64(idleSeconds) * 1000);
    for (size_t p = 0; p < programs.size(); ++p) {
        const qint64 pid = running[p]->processId();
        figures[p].idleCpuMs = cpuMs(pid) - before[p].cpuMs;
        figures[p].wakeupsPerSecond = switchesSince(before[p].switches, contextSwitches(pid)) / idleSeconds;
        stop(*running[p]);
    }
    trayHost.terminate();
    trayHost.waitForFinished(5000);

    const Figures& ours = figures[0];
    const Figures& floor = figures[1];
    std::printf("StartupBench: %d exec samples (median), idle window %d s\n", samples, idleSeconds);
    std::printf("%-24s %12s %12s %9s   %s\n", "", "brinvo", "floor", "ratio", "target");
    row("exec to tray (ms)", ours.execMs, floor.execMs, "%.0f", ours.execMs <= 2 * floor.execMs ? "<= 2x floor: met" : "<= 2x floor: MISSED");
    row("RSS at 10 s (MiB)", ours.rssMiB, floor.rssMiB, "%.1f", ours.rssMiB <= 2 * floor.rssMiB ? "<= 2x floor: met" : "<= 2x floor: MISSED");
    row("PSS at 10 s (MiB)", ours.pssMiB, floor.pssMiB, "%.1f", "");
    row("threads at 10 s", ours.threads, floor.threads, "%.0f", "");
    row("CPU over idle (ms)", ours.idleCpuMs, floor.idleCpuMs, "%.0f", "");
    row("wake-ups per second", ours.wakeupsPerSecond, floor.wakeupsPerSecond, "%.2f",
        ours.wakeupsPerSecond <= 0.1 ? "<= 0.1/s: met" : "<= 0.1/s: MISSED");
    return 0;
}
