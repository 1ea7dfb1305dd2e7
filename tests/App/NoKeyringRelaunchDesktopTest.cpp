#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "TestWait.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/Onboarding/OnboardingStep.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <optional>
#include <set>

// The real program on a desktop without any keyring service, launched twice: a sign-in lasts only
// until the quit, but the wizard's progress outlives it.

namespace {

// The progress dots along the foot of the wizard ("●" for the step shown, "○" for each
// other one, in the tertiary text colour) as the window shows them: which of how many is filled;
// nothing while they cannot be made out (a particle drifting over one of them).
struct Dots {
    int filled = -1;
    int count = 0;
};
std::optional<Dots> progressDots(const QImage& window)
{
    const QColor ink = OnboardingStyle::textTertiary();
    const auto inkLike = [&](QRgb p) {
        return std::abs(qRed(p) - ink.red()) + std::abs(qGreen(p) - ink.green()) + std::abs(qBlue(p) - ink.blue()) < 40;
    };
    // The filled dot: the one solid, round patch of the ink in the window's lower half.
    const int top = window.height() / 2;
    std::optional<QRect> filled;
    std::vector<char> seen(size_t(window.width()) * window.height(), 0);
    for (int y = top; y < window.height(); ++y)
        for (int x = 0; x < window.width(); ++x) {
            if (seen[size_t(y) * window.width() + x] || !inkLike(window.pixel(x, y)))
                continue;
            QRect box(x, y, 1, 1);
            int area = 0;
            std::vector<QPoint> next { { x, y } };
            seen[size_t(y) * window.width() + x] = 1;
            while (!next.empty()) {
                const QPoint p = next.back();
                next.pop_back();
                ++area;
                box |= QRect(p, QSize(1, 1));
                for (const QPoint n : { p + QPoint(1, 0), p - QPoint(1, 0), p + QPoint(0, 1), p - QPoint(0, 1) }) {
                    if (n.x() < 0 || n.y() < top || n.x() >= window.width() || n.y() >= window.height())
                        continue;
                    char& mark = seen[size_t(n.y()) * window.width() + n.x()];
                    if (!mark && inkLike(window.pixel(n))) {
                        mark = 1;
                        next.push_back(n);
                    }
                }
            }
            if (box.width() >= 5 && box.width() <= 24 && std::abs(box.width() - box.height()) <= 2
                && area * 10 >= box.width() * box.height() * 6) {
                if (filled)
                    return std::nullopt;
                filled = box;
            }
        }
    if (!filled)
        return std::nullopt;
    // Every dot of its row: a run of columns darker than the background there, about as wide.
    const int from = std::max(0, filled->top() - 2), to = std::min(window.height() - 1, filled->bottom() + 2);
    std::vector<int> grays;
    for (int x = 0; x < window.width(); x += 4)
        grays.push_back(qGray(window.pixel(x, (from + to) / 2)));
    std::nth_element(grays.begin(), grays.begin() + grays.size() / 2, grays.end());
    const int background = grays[grays.size() / 2];
    std::vector<std::pair<int, int>> runs; // first and last column
    for (int x = 0; x < window.width(); ++x) {
        bool dark = false;
        for (int y = from; y <= to && !dark; ++y)
            dark = qGray(window.pixel(x, y)) < background - 30;
        if (dark && !runs.empty() && runs.back().second == x - 1)
            runs.back().second = x;
        else if (dark)
            runs.emplace_back(x, x);
    }
    Dots dots;
    std::vector<int> centres;
    for (const auto& [first, last] : runs) {
        if (std::abs(last - first + 1 - filled->width()) > 3)
            continue;
        if (first <= filled->center().x() && filled->center().x() <= last)
            dots.filled = int(centres.size());
        centres.push_back((first + last) / 2);
    }
    dots.count = int(centres.size());
    for (size_t i = 2; i < centres.size(); ++i)
        if (std::abs((centres[i] - centres[i - 1]) - (centres[1] - centres[0])) > 3)
            return std::nullopt;
    return dots.filled >= 0 ? std::optional(dots) : std::nullopt;
}

quint32 wizardWindow()
{
    return DesktopProbe::run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Welcome to Brinvo$") })
        .trimmed()
        .section(QLatin1Char('\n'), 0, 0)
        .toUInt();
}

// The step of the interview route the wizard's window shows, by its progress dots.
std::optional<OnboardingStep> stepOnScreen()
{
    const quint32 window = wizardWindow();
    const std::optional<Dots> dots = window ? progressDots(DesktopProbe::windowImage(window)) : std::nullopt;
    const std::vector<OnboardingStep> route = OnboardingSteps::progressSteps(true);
    if (!dots || dots->count != int(route.size()))
        return std::nullopt;
    return route[size_t(dots->filled)];
}

std::unique_ptr<Settings> programSettings()
{
    auto suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName(QStringLiteral(BRINVO_APP_ID)));
    return suite ? std::make_unique<Settings>(suite, std::make_shared<MemorySecretStore>()) : nullptr;
}

class NoKeyringRelaunchDesktopTest : public ::testing::Test {
protected:
    void TearDown() override { quit(); }

    void launch()
    {
        logged.clear();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BROWSER"), QStringLiteral("true")); // the sign-in page opens nowhere
        app.setProcessEnvironment(env);
        ASSERT_TRUE(DesktopProbe::startProgram(app)) << "BRINVO_PROGRAM did not start";
    }
    void quit()
    {
        if (app.state() == QProcess::NotRunning)
            return;
        app.terminate();
        app.waitForFinished(15000);
    }
    QString output() { return logged += QString::fromUtf8(app.readAll()); }
    // The step the wizard's window shows now; every step it is seen showing is kept.
    std::optional<OnboardingStep> look()
    {
        const std::optional<OnboardingStep> shown = stepOnScreen();
        if (shown)
            seen.insert(*shown);
        return shown;
    }
    bool shows(OnboardingStep step) { return look() == step; }
    static bool wizardShown() { return wizardWindow() != 0; }

    void signInFromTheWizard(const QString& token)
    {
        // Each step the window shows meanwhile counts as seen.
        ASSERT_TRUE(DesktopProgram::signInFromTheWizard(fake, token, [this] { look(); })) << output().toStdString();
    }

    QProcess app;
    FakeBrinvoService fake;
    QString logged;
    std::set<OnboardingStep> seen;
};

} // namespace

TEST_F(NoKeyringRelaunchDesktopTest, TheWizardGoesOnFromItsStepAfterARelaunchLostTheSignIn)
{
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")));
    fake.setDefault("GET", "/api/device/me", FakeAnswer::json(200, { { "email", "ada@example.com" } }));
    fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, {}));
    {
        // The wizard had come as far as the permissions screen.
        auto settings = programSettings();
        ASSERT_TRUE(settings);
        settings->setVeskelServerURLString(fake.rootURL().toString());
        settings->setOnboardingState(Settings::OnboardingState::pending);
        settings->setOnboardingInterviewInterested(true);
        settings->setOnboardingResumeStepRawValue(11);
    }

    // First launch: signed in for this run only, and on to the permissions screen.
    launch();
    ASSERT_TRUE(TestWait::until(wizardShown, 30000)) << output().toStdString();
    EXPECT_TRUE(TestWait::until([&] { return shows(OnboardingStep::signIn); }, 10000)) << output().toStdString();
    signInFromTheWizard(QStringLiteral("tok-first"));
    EXPECT_TRUE(TestWait::until([&] { return shows(OnboardingStep::permissions); }, 20000)) << output().toStdString();
    EXPECT_EQ(DesktopProgram::notificationsTitled(VeskelAccount::sessionOnlyTitle), 1);
    quit();
    EXPECT_EQ(programSettings()->onboardingResumeStepRawValue(), 11);

    // Second launch: the sign-in is gone. Said once why; the step is kept, and signing in goes on to it.
    const int forgottenBefore = DesktopProgram::notificationsTitled(VeskelAccount::forgottenTitle);
    launch();
    ASSERT_TRUE(TestWait::until(wizardShown, 30000)) << output().toStdString();
    EXPECT_TRUE(TestWait::until([&] { return shows(OnboardingStep::signIn); }, 10000)) << output().toStdString();
    EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::displayedNotifications() >= 1; }, 10000));
    EXPECT_EQ(DesktopProgram::notificationsTitled(VeskelAccount::forgottenTitle), forgottenBefore + 1)
        << DesktopProgram::notificationHistory().toStdString();
    EXPECT_EQ(programSettings()->onboardingResumeStepRawValue(), 11) << "the saved step was deleted";
    seen.clear();
    signInFromTheWizard(QStringLiteral("tok-second"));
    EXPECT_TRUE(TestWait::until([&] { return shows(OnboardingStep::permissions); }, 20000)) << output().toStdString();
    EXPECT_FALSE(seen.count(OnboardingStep::pitch)) << "started again at the pitch";
    EXPECT_EQ(DesktopProgram::notificationsTitled(VeskelAccount::forgottenTitle), forgottenBefore + 1) << "said more than once";
}
