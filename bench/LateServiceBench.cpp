// A 60-minute memo under the default model through a service that answers on time until minute 28
// and 5 to 15 s late from then on (its lateness moving in steps each minute), fed faster than real
// time on a manual clock. Prints the seconds of speech answered once, twice or not at all, the
// sockets the memo took and how long the stop took (clock seconds; its bound is 4 s after the
// commit has left).

#include "LateServiceMemo.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    Settings settings(KeyValueStore::inMemory(), std::make_shared<MemorySecretStore>());
    Settings::setShared(&settings);

    const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
    const int seconds = minutes * 60;
    QElapsedTimer wall;
    wall.start();
    const auto f = LateServiceMemo::run(seconds, [](int s) {
        if (s < 28 * 60)
            return 0.0;
        static const double steps[] = { 5, 15, 8, 12, 6, 14, 10, 15, 5, 9 };
        return steps[(s / 60) % 10];
    });
    std::printf("late service memo: %d min, fed in %.1f s of real time\n", minutes, wall.elapsed() / 1000.0);
    std::printf("  seconds spoken %d, answered %d (%.2f %%), answered twice %d, answers in order %s\n", f.secondsSpoken,
        f.secondsAnswered, 100.0 * f.secondsAnswered / std::max(1, f.secondsSpoken), f.secondsAnsweredTwice,
        f.answersInOrder ? "yes" : "no");
    std::printf("  not answered by the stop's bound but shown as streamed words %d; pasted (answered or shown) %d of %d\n",
        f.secondsShownOnly, f.secondsAnswered + f.secondsShownOnly, f.secondsSpoken);
    std::printf("  sockets %d: dropped %d, rotated at the session's age %d; stop took %.1f s (bound 4 s after the commit left)\n",
        f.sockets, f.dropped, f.rotations, f.stopSeconds);
    Settings::setShared(nullptr);
    return 0;
}
