// Onboarding wizard figures: frames of the 880x660 wizard rendered offscreen while a transition
// fades one screen out and the next in (backdrop, dots and the faded content), p50 and p95 against
// the 8 ms target; then, with the window hidden, whether any timer is still scheduled.
// Usage: bench_OnboardingWizardBench [transitions]
#include "FakeDemoPlayer.h"
#include "ManualClock.h"
#include "PlatformFakes.h"

#include "UI/Onboarding/Kit/AuroraBackgroundView.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    // An offscreen screen of the test desktop's size, so the wizard opens at its own 880x660 and
    // not shrunk to the offscreen default of 800x600.
    QTemporaryDir dir;
    QFile screens(dir.filePath(QStringLiteral("screens.json")));
    if (!dir.isValid() || !screens.open(QIODevice::WriteOnly)
        || screens.write(R"({"screens":[{"name":"bench","x":0,"y":0,"width":1440,"height":900,)"
                         R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})")
            < 0)
        return 2;
    screens.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens.fileName()));
    QApplication app(argc, argv);
    const int transitions = argc > 1 ? std::max(1, atoi(argv[1])) : 40;
    Settings settings(KeyValueStore::inMemory(), std::make_shared<MemorySecretStore>());
    Settings::setShared(&settings);
    settings.setVeskelDeviceToken(QStringLiteral("bench"));
    settings.setOnboardingInterviewInterested(false);
    FakePermissions permissions;
    FakeDemoPlayers players;
    players.install();
    ManualClock clock;
    {
        OnboardingWindowController wizard(clock);
        wizard.show();
        QWidget* window = wizard.window();
        QImage frame(window->size(), QImage::Format_ARGB32_Premultiplied);
        std::vector<double> times;
        // Back and forth between the pitch and interest screens, a frame every 1/30 s of the fade.
        for (int i = 0; i < transitions; ++i) {
            wizard.transition(i % 2 ? OnboardingStep::pitch : OnboardingStep::interest);
            while (wizard.isTransitioning()) {
                clock.advance(OnboardingStyle::kFrameInterval);
                QCoreApplication::processEvents();
                const auto start = std::chrono::steady_clock::now();
                QPainter painter(&frame);
                window->render(&painter);
                painter.end();
                times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
        }
        std::sort(times.begin(), times.end());
        const auto at = [&](double q) { return times[std::min(times.size() - 1, size_t(q * double(times.size())))]; };
        std::printf("transition frames: %zu, p50 %.2f ms, p95 %.2f ms, max %.2f ms (target p95 <= 8 ms)\n", times.size(),
            at(0.5), at(0.95), times.back());

        window->close();
        QCoreApplication::processEvents();
        const bool anyTimer = wizard.hasActiveTimers() || wizard.background()->isTicking() || clock.pendingTimers() > 0;
        std::printf("hidden window: wizard timers %s, backdrop ticking %s, clock timers pending %d (target none)\n",
            wizard.hasActiveTimers() ? "yes" : "no", wizard.background()->isTicking() ? "yes" : "no", clock.pendingTimers());
        Settings::setShared(nullptr);
        return anyTimer || at(0.95) > 8.0 ? 1 : 0;
    }
}
