// Preferences window figures: building PreferencesWindowController::shared() with its five panes, as
// the launch does right after the shortcuts (cold: the first build in the process, fonts, styles and
// symbols loaded on the way), and the median of further builds of a fresh controller (warm). Both
// offscreen, signed out, with in-memory settings.
// Usage: bench_PreferencesBench [repetitions]
#include "UI/Preferences/PreferencesWindowController.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Stopwatch = std::chrono::steady_clock;

double msSince(Stopwatch::time_point start)
{
    return std::chrono::duration<double, std::milli>(Stopwatch::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    BuildVariant::setBundleIdentifier(QStringLiteral("com.Veskel.Veskel.test"));
    Settings settings(KeyValueStore::inMemory(), std::make_shared<MemorySecretStore>());
    Settings::setShared(&settings);
    const int reps = argc > 1 ? std::max(3, atoi(argv[1])) : 30;

    auto start = Stopwatch::now();
    PreferencesWindowController::shared();
    const double cold = msSince(start);

    std::vector<double> warm;
    for (int i = 0; i < reps; ++i) {
        start = Stopwatch::now();
        { PreferencesWindowController controller; }
        warm.push_back(msSince(start));
    }
    std::sort(warm.begin(), warm.end());
    std::printf("preferences window with five panes, first build (shared()): %7.2f ms   (target <= 30 ms)\n", cold);
    std::printf("preferences window with five panes, later builds:   median %7.2f ms\n", warm[warm.size() / 2]);
    Settings::setShared(nullptr);
    return 0;
}
