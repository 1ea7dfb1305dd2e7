#include "UI/Onboarding/OnboardingWindowController.h"

#include "Platform/ActivationPolicy.h"
#include "UI/WindowPresentation.h"
#include "Utilities/Settings.h"

#include <QLabel>
#include <QPushButton>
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
        auto* window = new QWidget();
        window->setWindowTitle(QStringLiteral("Welcome to Brinvo"));
        auto* layout = new QVBoxLayout(window);
        layout->addWidget(new QLabel(QStringLiteral("Welcome to Brinvo"), window));
        auto* done = new QPushButton(QStringLiteral("Get Started"), window);
        connect(done, &QPushButton::clicked, this, &OnboardingWindowController::finish);
        layout->addWidget(done);
        window->resize(520, 360);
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
