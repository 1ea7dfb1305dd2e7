/*
 * Builds the Ready screen from one of four profile states, which profileState derives from the
 * upload's running flag, its kept failure and whether the service took the answers. The same state
 * picks the top spinner or symbol, the title's accent, the body text and the badge row, so
 * titleAccent and bodyText give exactly the words build lays out. The not-saved bodies come from
 * OnboardingProfileUpload, whose sentence() also shapes the reason in the notification.
 */
#include "UI/Onboarding/OnboardingReadyScreen.h"

#include "UI/Onboarding/Kit/BusySpinner.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/Onboarding/OnboardingProfileUpload.h"
#include "UI/Onboarding/OnboardingWidgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace OnboardingReadyScreen {

using OnboardingWidgets::label;
using OnboardingWidgets::symbolLabel;

// Order matters: a running upload wins over a kept failure, and a kept failure wins over saved.
// Example: uploading false, saved true, failure set gives notSaved.
Profile profileState(bool uploading, bool saved, const std::optional<QString>& failure)
{
    if (uploading)
        return Profile::saving;
    if (failure)
        return Profile::notSaved;
    return saved ? Profile::saved : Profile::missing;
}

QString titleAccent(Profile state)
{
    switch (state) {
    case Profile::saving: return QStringLiteral("almost ready.");
    case Profile::saved: return QStringLiteral("ready.");
    case Profile::notSaved:
    case Profile::missing: return QStringLiteral("not saved yet.");
    }
    // Reached only for a value outside the enum, and returns an empty string.
    return {};
}

QString bodyText(Profile state, const QString& role, const QString& reason)
{
    // Example: role "iOS Engineer" gives "iOS Engineer interviews"; an empty role gives "your
    // interviews".
    const QString rolePhrase = role.isEmpty() ? QStringLiteral("your interviews") : role + QStringLiteral(" interviews");
    switch (state) {
    case Profile::saving:
        return QStringLiteral("Saving your profile to Brinvo\u2026 Your personal prompt for ") + rolePhrase
            + QStringLiteral(" is prepared as soon as it is saved; you can go on meanwhile.");
    case Profile::saved:
        return QStringLiteral("We prepared a personal prompt and a personal Brinvo setup around your CV and skills \u2014 tuned for ")
            + rolePhrase + QStringLiteral(". Walk in, stay calm, and never blank on a question again.");
    // reason is used only in this state; missing has no reason to show.
    case Profile::notSaved: return OnboardingProfileUpload::readyText(reason);
    case Profile::missing: return OnboardingProfileUpload::missingText();
    }
    return {};
}

QWidget* build(Profile state, const QString& role, const QString& reason, Clock& clock)
{
    auto* root = new QWidget();
    QVBoxLayout* layout = OnboardingWidgets::stack(root, 16);
    layout->setAlignment(Qt::AlignHCenter);
    // An empty fixed-height widget pushes the symbol down from the top edge.
    auto* top = new QWidget();
    top->setFixedHeight(60);
    layout->addWidget(top);
    switch (state) {
    case Profile::saving: {
        // Created without a parent; adding it to the layout reparents it to root. It is driven by
        // the given clock and starts at once.
        auto* spinner = new BusySpinner(nullptr, clock);
        spinner->setColor(OnboardingStyle::violetDeep());
        spinner->setFixedSize(64, 64);
        spinner->setAccessibleDescription(QStringLiteral("Saving your profile"));
        spinner->startAnimation();
        layout->addWidget(spinner, 0, Qt::AlignHCenter);
        break;
    }
    case Profile::saved:
        layout->addWidget(symbolLabel(QStringLiteral("checkmark.seal.fill"), 64, OnboardingStyle::green(), QStringLiteral("Ready")), 0,
            Qt::AlignHCenter);
        break;
    case Profile::notSaved:
    case Profile::missing:
        layout->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), 64, OnboardingStyle::pink(),
                              QStringLiteral("Profile not saved")),
            0, Qt::AlignHCenter);
        break;
    }
    // missing and notSaved share the symbol, the heading and the badge; only the body tells them
    // apart.
    const bool notSaved = state == Profile::notSaved || state == Profile::missing;
    const QString lead = notSaved ? QStringLiteral("Your profile is ") : QStringLiteral("Your personal setup is ");
    QLabel* title = OnboardingWidgets::titleLabel(OnboardingStyle::accentTitle(lead, titleAccent(state), 32));
    title->setWordWrap(false);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    QLabel* body = OnboardingWidgets::wrappingLabel(bodyText(state, role, reason), OnboardingStyle::systemFont(14),
        OnboardingStyle::textSecondary());
    body->setAlignment(Qt::AlignCenter);
    body->setFixedWidth(560);
    body->setMinimumHeight(body->heightForWidth(560)); // centred items get no height-for-width
    layout->addWidget(body, 0, Qt::AlignHCenter);
    auto* badges = new QHBoxLayout();
    badges->setSpacing(8);
    const QFont badgeFont = OnboardingStyle::monospacedFont(10.5, QFont::DemiBold);
    switch (state) {
    case Profile::saving:
        badges->addWidget(label(QStringLiteral("\u2026 Saving your profile"), badgeFont, OnboardingStyle::textSecondary()));
        break;
    case Profile::saved:
        // The saved state shows three fixed badges; each other state shows one.
        for (const char* badge : { "\u2713 Personal prompt", "\u2713 CV-aware answers", "\u2713 Role-tuned style" })
            badges->addWidget(label(QString::fromUtf8(badge), badgeFont, OnboardingStyle::greenDeep()));
        break;
    case Profile::notSaved:
    case Profile::missing:
        badges->addWidget(label(QStringLiteral("\u2717 Profile not saved"), badgeFont, OnboardingStyle::errorText()));
        break;
    }
    layout->addLayout(badges);
    layout->setAlignment(badges, Qt::AlignHCenter);
    return root;
}

} // namespace OnboardingReadyScreen
