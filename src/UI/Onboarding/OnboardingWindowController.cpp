#include "UI/Onboarding/OnboardingWindowController.h"

#include "Platform/ActivationPolicy.h"
#include "UI/Onboarding/Kit/AuroraBackgroundView.h"
#include "UI/Onboarding/Kit/GlassCardView.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/Onboarding/Kit/PillButtons.h"
#include "UI/Onboarding/OnboardingCatalog.h"
#include "UI/WindowPresentation.h"
#include "Utilities/Settings.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

OnboardingWindowController& OnboardingWindowController::shared()
{
    static auto* controller = new OnboardingWindowController();
    return *controller;
}

void OnboardingWindowController::show(std::function<void()> completion)
{
    m_completion = std::move(completion);
    if (!m_window) {
        // The welcome screen on the wizard's backdrop: heading, the pitch cards and one action.
        auto* window = new AuroraBackgroundView();
        window->setWindowTitle(QStringLiteral("Welcome to Brinvo"));
        window->setWindowIcon(QIcon(QStringLiteral(":/AppIcon.svg")));
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(48, 40, 48, 32);
        layout->setSpacing(16);
        auto* title = new QLabel(OnboardingStyle::toHtml(OnboardingStyle::accentTitle(
                                     QStringLiteral("Welcome to "), QStringLiteral("Brinvo."), 28)),
            window);
        title->setTextFormat(Qt::RichText);
        layout->addWidget(title);
        for (const auto& feature : OnboardingCatalog::pitchFeatures())
            layout->addWidget(new FeatureCardView(feature.symbol, feature.title, feature.blurb, window));
        layout->addStretch(1);
        auto* row = new QHBoxLayout();
        row->addStretch(1);
        auto* done = new GradientPillButton(QStringLiteral("Get Started"), window);
        connect(done, &QPushButton::clicked, this, &OnboardingWindowController::finish);
        row->addWidget(done);
        layout->addLayout(row);
        window->resize(880, 660);
        m_window = window;
    }
    WindowPresentation::presentCentred(m_window);
}

void OnboardingWindowController::finish()
{
    Settings::shared().setOnboardingState(Settings::OnboardingState::completed);
    if (m_window)
        m_window->hide();
    ActivationPolicy::set(ActivationPolicy::Policy::accessory);
    if (auto completion = std::exchange(m_completion, {}))
        completion();
}
