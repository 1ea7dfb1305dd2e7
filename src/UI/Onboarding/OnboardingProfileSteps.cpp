/*
 * Builds the wizard's profile screens (sign-in, interest, role, skills, CV) and writes each answer
 * into the wizard's shared draft as it is given. Each build method creates fresh widgets and keeps
 * raw pointers to the ones it updates later; clear forgets them when another screen replaces them,
 * and the render methods do nothing while their label pointer is null. The sign-in status follows
 * the account and the device token state, and most answers call the wizard's refreshFooter so its
 * buttons follow. Closures capture a guarded pointer to this object, so a click after it is gone
 * does nothing.
 */
#include "UI/Onboarding/OnboardingProfileSteps.h"

#include "Services/Veskel/OnboardingAPI.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/Onboarding/InterestOptionCard.h"
#include "UI/Onboarding/Kit/ChipButton.h"
#include "UI/Onboarding/Kit/ChipFlowView.h"
#include "UI/Onboarding/Kit/FileDropZoneView.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/Onboarding/OnboardingCatalog.h"
#include "UI/Onboarding/OnboardingDraft.h"
#include "UI/Onboarding/OnboardingProgress.h"
#include "UI/Onboarding/OnboardingWidgets.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "Utilities/Settings.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

using Wizard = OnboardingWindowController;
using OnboardingWidgets::appIconImage;
using OnboardingWidgets::stack;
using OnboardingWidgets::titleLabel;
using OnboardingWidgets::wrappingLabel;

} // namespace

OnboardingProfileSteps::OnboardingProfileSteps(
    OnboardingWindowController& wizard, const OnboardingProgress& progress, Clock& clock, QObject* parent)
    : QObject(parent)
    , m_wizard(wizard)
    , m_draft(wizard.draft())
    , m_progress(progress)
    , m_clock(clock)
{
}

// Only pointers are dropped; the widgets belong to the screen that built them.
void OnboardingProfileSteps::clear()
{
    m_signInStatusLabel = nullptr;
    m_signInSpinner = nullptr;
    m_signInButton = nullptr;
    m_roleChips.clear();
    m_hardSkillChips.clear();
    m_softSkillChips.clear();
    m_customRoleField = nullptr;
    m_customHardField = nullptr;
    m_customSoftField = nullptr;
    m_cvFileLabel = nullptr;
    m_interestCards.clear();
}

void OnboardingProfileSteps::captureSkillFields()
{
    // Reads each field that still exists; a null field leaves its draft text as it is.
    if (m_customRoleField)
        m_draft.customRole = m_customRoleField->text();
    if (m_customHardField)
        m_draft.customHardSkills = m_customHardField->text();
    if (m_customSoftField)
        m_draft.customSoftSkills = m_customSoftField->text();
}

// MARK: - Sign-in

QWidget* OnboardingProfileSteps::buildSignInStep()
{
    auto* root = new QWidget();
    QVBoxLayout* layout = stack(root, 16);
    layout->setAlignment(Qt::AlignHCenter);
    // Where the window is short (a large scale), the gaps and then the icon give way, so that the
    // sign-in button shows whole without scrolling.
    layout->addSpacerItem(new QSpacerItem(0, 40, QSizePolicy::Minimum, QSizePolicy::Preferred));
    layout->addWidget(OnboardingWidgets::shrinkingImage(appIconImage(84), 84, 48), 0, Qt::AlignHCenter);
    QLabel* title = titleLabel(OnboardingStyle::accentTitle(QStringLiteral("Welcome to "), QStringLiteral("Brinvo."), 38));
    // Word wrap off keeps the title on one line.
    title->setWordWrap(false);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    QLabel* subtitle = wrappingLabel(QStringLiteral("Your AI interview copilot: it hears the question and hands you the "
                                                    "answer. Sign in once to power transcription and AI answers."),
        OnboardingStyle::systemFont(14), OnboardingStyle::textSecondary());
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setFixedWidth(540);
    // The minimum height is the wrapped height at the fixed 540 width, which the layout would not
    // work out for a centred item.
    subtitle->setMinimumHeight(subtitle->heightForWidth(540)); // centred items get no height-for-width
    // Nor does the page ask for one: its height would then be the stack's full height, and the
    // gaps could not give way on a short screen.
    QSizePolicy fixedLines = subtitle->sizePolicy();
    fixedLines.setHeightForWidth(false);
    subtitle->setSizePolicy(fixedLines);
    layout->addWidget(subtitle, 0, Qt::AlignHCenter);
    layout->addSpacerItem(new QSpacerItem(0, 12, QSizePolicy::Minimum, QSizePolicy::Preferred));
    auto* button = new GradientPillButton(QStringLiteral("Sign in with Brinvo"));
    button->setMinimumWidth(260);
    connect(button, &QPushButton::clicked, this, &OnboardingProfileSteps::handleSignIn);
    layout->addWidget(button, 0, Qt::AlignHCenter);
    m_signInButton = button;
    auto* status = new QWidget();
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(8);
    // Created without a parent; adding it to the status row gives it one.
    m_signInSpinner = new BusySpinner(nullptr, m_clock);
    m_signInSpinner->setColor(OnboardingStyle::textSecondary());
    statusRow->addWidget(m_signInSpinner);
    m_signInStatusLabel = OnboardingWidgets::label(QString(), OnboardingStyle::systemFont(12), OnboardingStyle::textSecondary());
    m_signInStatusLabel->setAlignment(Qt::AlignCenter);
    statusRow->addWidget(m_signInStatusLabel);
    layout->addWidget(status, 0, Qt::AlignHCenter);
    // Renders once at build time so the label, spinner and button match the account before any
    // change arrives.
    renderSignInStatus();
    return root;
}

void OnboardingProfileSteps::renderSignInStatus()
{
    if (!m_signInStatusLabel)
        return;
    const VeskelAccount& account = VeskelAccount::shared();
    // The button stays enabled in every state but signed-in, including while approval is awaited.
    if (m_signInButton)
        m_signInButton->setEnabled(!account.isSignedIn());
    using Kind = VeskelAccount::SignInState::Kind;
    bool spinning = false;
    QString toolTip;
    // Only waiting for approval, reading the token and waiting for the keyring spin; every other
    // state stops the spinner.
    switch (account.state().kind) {
    case Kind::waitingForApproval:
        m_signInStatusLabel->setText(QStringLiteral("Finish signing in from your browser\u2026"));
        spinning = true;
        break;
    case Kind::failed: m_signInStatusLabel->setText(account.state().text); break; // plain text, as it came
    case Kind::signedIn:
        // A session-only sign-in gets its own text and the account's explanation as a tooltip.
        if (Settings::shared().isDeviceTokenSessionOnly()) {
            m_signInStatusLabel->setText(QString::fromUtf8(Wizard::kSignedInForSession));
            toolTip = VeskelAccount::sessionOnlyMessage;
        } else {
            m_signInStatusLabel->setText(Settings::shared().isDeviceTokenSavePending()
                    ? QString::fromUtf8(Wizard::kSignedInSavePending)
                    : QStringLiteral("\u2713 Signed in"));
        }
        break;
    case Kind::signedOut:
        // Signed out, the device token state decides first: reading and waiting spin, a locked
        // keyring only says so.
        switch (Settings::shared().deviceTokenState()) {
        case Settings::DeviceTokenState::reading:
            m_signInStatusLabel->setText(QString::fromUtf8(Wizard::kReadingKeyring));
            spinning = true;
            break;
        case Settings::DeviceTokenState::waitingForKeyring:
            m_signInStatusLabel->setText(QString::fromUtf8(Wizard::waitingForKeyringText(Settings::shared().keyringWait())));
            spinning = true;
            break;
        case Settings::DeviceTokenState::keyringLocked:
            m_signInStatusLabel->setText(QString::fromUtf8(Wizard::kKeyringNotUnlocked));
            break;
        default:
            // Signed out with progress to go on to: say why signing in comes first again.
            if (account.wasSignInForgotten())
                m_signInStatusLabel->setText(QString::fromUtf8(m_progress.kept(m_wizard.interviewInterested())
                        ? Wizard::kSignInForgotten
                        : Wizard::kSignInForgottenSetupAgain));
            else if (m_progress.kept(m_wizard.interviewInterested()))
                m_signInStatusLabel->setText(QString::fromUtf8(Wizard::kSignInToGoOn));
            else
                m_signInStatusLabel->clear();
            break;
        }
        break;
    }
    // Set in every state, so an old tooltip is cleared once the sign-in is no longer session-only.
    m_signInStatusLabel->setToolTip(toolTip);
    if (m_signInSpinner) {
        spinning ? m_signInSpinner->startAnimation() : m_signInSpinner->stopAnimation();
        // A stopped spinner gives up its room, so the status alone is centred.
        m_signInSpinner->setVisible(spinning);
    }
    // The footer is refreshed on every render, because what it offers depends on the sign-in
    // state.
    m_wizard.refreshFooter();
}

void OnboardingProfileSteps::handleSignIn()
{
    VeskelAccount::shared().signIn();
    // Renders at once, so the label shows whatever state signIn left without waiting for another
    // update.
    renderSignInStatus();
}

// MARK: - Interest, role, skills

QWidget* OnboardingProfileSteps::buildInterestStep()
{
    auto* root = new QWidget();
    QVBoxLayout* layout = stack(root, 16);
    layout->addWidget(Wizard::headerStack(QStringLiteral("Make it yours"),
        OnboardingStyle::accentTitle(QStringLiteral("What brings you to "), QStringLiteral("Brinvo?"), 28),
        QStringLiteral("This shapes the rest of your setup. Interview prep builds a personal copilot from your CV; "
                       "otherwise we skip straight to recording.")));
    for (const auto& option : OnboardingCatalog::interestOptions()) {
        auto* card = new InterestOptionCard(option.id, option.symbol, option.title, option.blurb);
        // A card is preselected only when the question was answered: true selects the "interview"
        // card, false selects every other card.
        if (m_draft.interviewInterested)
            card->setSelectedOption((option.id == QLatin1String("interview")) == *m_draft.interviewInterested);
        QPointer<OnboardingProfileSteps> self(this);
        // Selecting works like radio buttons: the clicked card is selected and every other card
        // deselected.
        card->onSelect = [self](InterestOptionCard* clicked) {
            if (!self)
                return;
            for (InterestOptionCard* c : self->m_interestCards)
                c->setSelectedOption(c == clicked);
            const bool interested = clicked->optionID() == QLatin1String("interview");
            self->m_draft.interviewInterested = interested;
            // The answer is also saved to the settings right away, not only in the draft.
            Settings::shared().setOnboardingInterviewInterested(interested);
            self->m_wizard.refreshFooter();
        };
        m_interestCards.append(card);
        layout->addWidget(card);
    }
    return root;
}

QWidget* OnboardingProfileSteps::buildRoleStep()
{
    auto* root = new QWidget();
    QVBoxLayout* layout = stack(root, 16);
    layout->addWidget(Wizard::headerStack(QStringLiteral("About you \u00B7 1 of 3"),
        OnboardingStyle::accentTitle(QStringLiteral("What role are you "), QStringLiteral("interviewing for?"), 28),
        QStringLiteral("Brinvo tunes its answers to your field \u2014 pick the closest match or type your own.")));
    auto* flow = new ChipFlowView();
    QList<QWidget*> views;
    QPointer<OnboardingProfileSteps> self(this);
    for (const auto& role : OnboardingCatalog::roles()) {
        auto* chip = new ChipButton(role.title, role.id, role.emoji);
        // A chip starts selected only when the draft's role id equals its id.
        chip->setSelectedChip(m_draft.roleID && *m_draft.roleID == role.id);
        chip->onToggle = [self](ChipButton* toggled) {
            if (!self)
                return;
            // A chip that is switched off again leaves no role at all, and the draft's role id
            // becomes empty.
            const bool on = toggled->isSelectedChip();
            for (ChipButton* c : self->m_roleChips)
                c->setSelectedChip(c == toggled ? on : false);
            self->m_draft.roleID = on ? std::optional<QString>(toggled->chipID()) : std::nullopt;
            if (self->m_customRoleField) {
                // The custom field shows only for the "other" role and takes the focus when it
                // appears.
                const bool other = on && toggled->chipID() == QLatin1String("other");
                self->m_customRoleField->setVisible(other);
                if (other)
                    self->m_customRoleField->setFocus();
            }
            self->m_wizard.refreshFooter();
        };
        m_roleChips.append(chip);
        views.append(chip);
    }
    flow->setArrangedChips(views);
    layout->addWidget(flow);
    QLineEdit* field = Wizard::darkTextField(
        QStringLiteral("Describe it \u2014 e.g. \u201CSenior iOS Engineer\u201D, \u201CParalegal\u201D, \u201CER Nurse\u201D\u2026"));
    field->setText(m_draft.customRole);
    // An empty role id compares unequal, so the field starts hidden.
    field->setVisible(m_draft.roleID == QStringLiteral("other"));
    // Typed text goes to the draft as it is typed and refreshes the footer, because for "other"
    // the role counts only once its trimmed text is not empty.
    connect(field, &QLineEdit::textChanged, this, [self](const QString& text) {
        if (!self)
            return;
        self->m_draft.customRole = text;
        self->m_wizard.refreshFooter();
    });
    m_customRoleField = field;
    layout->addWidget(field);
    return root;
}

QWidget* OnboardingProfileSteps::buildSkillsStep()
{
    auto* root = new QWidget();
    QVBoxLayout* layout = stack(root, 12);
    layout->addWidget(Wizard::headerStack(QStringLiteral("About you \u00B7 2 of 3"),
        OnboardingStyle::accentTitle(QStringLiteral("Your strongest "), QStringLiteral("skills."), 28),
        QStringLiteral("Pick what you want to shine through in your answers \u2014 hard skills and soft skills both.")));
    auto sectionLabel = [](const QString& text) {
        return OnboardingWidgets::label(
            text.toUpper(), OnboardingStyle::monospacedFont(10, QFont::Bold), OnboardingStyle::textTertiary());
    };
    QPointer<OnboardingProfileSteps> self(this);
    // One chip flow over a draft list: switching a chip on appends it, off removes every copy.
    auto section = [&](const QStringList& names, QStringList OnboardingDraft::*list, QList<ChipButton*>& chips) {
        auto* flow = new ChipFlowView();
        QList<QWidget*> views;
        for (const QString& name : names) {
            auto* chip = new ChipButton(name, name);
            // Chips start selected from the draft, so going back shows the earlier choice.
            chip->setSelectedChip((m_draft.*list).contains(name));
            // The captured member pointer picks which draft list this chip edits, hard or soft
            // skills.
            chip->onToggle = [self, list](ChipButton* toggled) {
                if (!self)
                    return;
                QStringList& entries = self->m_draft.*list;
                if (toggled->isSelectedChip())
                    entries.append(toggled->chipID());
                else
                    entries.removeAll(toggled->chipID());
            };
            chips.append(chip);
            views.append(chip);
        }
        flow->setArrangedChips(views);
        return flow;
    };
    layout->addWidget(sectionLabel(QStringLiteral("Hard skills")));
    // The hard skill suggestions depend on the chosen role, so a changed role gives other chips
    // when the screen is built again.
    layout->addWidget(section(OnboardingCatalog::hardSkillSuggestions(m_draft.roleID), &OnboardingDraft::hardSkills, m_hardSkillChips));
    // Typed text goes to the draft as it is typed, so a closed and reopened wizard shows it again.
    const auto keep = [self](QLineEdit* field, QString OnboardingDraft::*text) {
        // The connection has self as its context, so it ends when this object is destroyed.
        connect(field, &QLineEdit::textChanged, self, [self, text](const QString& typed) {
            if (self)
                self->m_draft.*text = typed;
        });
    };
    m_customHardField = Wizard::darkTextField(QStringLiteral("Add your own, comma-separated\u2026"));
    m_customHardField->setText(m_draft.customHardSkills);
    keep(m_customHardField, &OnboardingDraft::customHardSkills);
    layout->addWidget(m_customHardField);
    layout->addWidget(Wizard::spacer(4));
    layout->addWidget(sectionLabel(QStringLiteral("Soft skills")));
    layout->addWidget(section(OnboardingCatalog::softSkills(), &OnboardingDraft::softSkills, m_softSkillChips));
    m_customSoftField = Wizard::darkTextField(QStringLiteral("Add your own, comma-separated\u2026"));
    m_customSoftField->setText(m_draft.customSoftSkills);
    keep(m_customSoftField, &OnboardingDraft::customSoftSkills);
    layout->addWidget(m_customSoftField);
    return root;
}

// MARK: - CV

QWidget* OnboardingProfileSteps::buildCVStep()
{
    auto* root = new QWidget();
    QVBoxLayout* layout = stack(root, 16);
    layout->addWidget(Wizard::headerStack(QStringLiteral("About you \u00B7 3 of 3"),
        OnboardingStyle::accentTitle(QStringLiteral("Now, your "), QStringLiteral("CV."), 28),
        QStringLiteral("Brinvo reads your resume and builds a personal prompt around your real experience \u2014 so every "
                       "answer sounds like you, not a template. PDF or Word, up to 8 MB.")));
    QPointer<OnboardingProfileSteps> self(this);
    auto* zone = new FileDropZoneView(QStringLiteral("Drop your CV here"),
        QStringLiteral("PDF \u00B7 DOC \u00B7 DOCX \u00B7 TXT \u00B7 RTF"), [self](const QUrl& url) {
            if (self)
                self->setCVFile(url);
        });
    zone->setFixedHeight(190);
    layout->addWidget(zone);
    auto* row = new QHBoxLayout();
    row->setSpacing(14);
    auto* browse = new GhostPillButton(QStringLiteral("Browse files\u2026"));
    connect(browse, &QPushButton::clicked, this, &OnboardingProfileSteps::handleBrowseCV);
    row->addWidget(browse);
    m_cvFileLabel = new FileLineLabel();
    m_cvFileLabel->setTextFormat(Qt::PlainText);
    m_cvFileLabel->setFont(OnboardingStyle::systemFont(12.5, QFont::DemiBold));
    // A long error wraps inside the page instead of widening it; a long file name is shortened in
    // its middle, on one line with its mark.
    m_cvFileLabel->setWrapsPlainLines(true);
    // An ignored horizontal size policy keeps a long text from widening the row.
    m_cvFileLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_cvFileLabel, 1);
    layout->addLayout(row);
    auto* skip = new LinkTextButton(QStringLiteral("I'll add it later"));
    connect(skip, &QPushButton::clicked, this, &OnboardingProfileSteps::handleSkipCV);
    layout->addWidget(skip, 0, Qt::AlignLeft);
    renderCVFileLabel();
    return root;
}

void OnboardingProfileSteps::renderCVFileLabel()
{
    if (!m_cvFileLabel)
        return;
    // No file chosen shows a neutral hint; a chosen file shows a check mark and its name only, not
    // its folder.
    if (!m_draft.cvURL) {
        m_cvFileLabel->setPlainLine(QStringLiteral("No file selected yet"));
        OnboardingStyle::setTextColor(m_cvFileLabel, OnboardingStyle::textTertiary());
    } else {
        m_cvFileLabel->setLine(QStringLiteral("\u2713 "), QFileInfo(m_draft.cvURL->toLocalFile()).fileName(), QString());
        OnboardingStyle::setTextColor(m_cvFileLabel, OnboardingStyle::greenDeep());
    }
}

void OnboardingProfileSteps::showCVError(const QString& message)
{
    if (!m_cvFileLabel)
        return;
    // Only the label changes; a file chosen earlier stays in the draft.
    m_cvFileLabel->setPlainLine(message);
    OnboardingStyle::setTextColor(m_cvFileLabel, OnboardingStyle::errorText());
}

void OnboardingProfileSteps::setCVFile(const QUrl& url)
{
    // A URL that is not a local file gives an empty path, which skips the format check and fails
    // as unreadable.
    const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
    const QFileInfo info(path);
    const QString extension = info.suffix().toLower();
    // The suffix is compared in lower case, so "cv.PDF" passes; a path without a suffix fails with
    // an empty extension, as "Unsupported format .".
    if (!path.isEmpty() && !Wizard::cvExtensions().contains(extension)) {
        showCVError(QStringLiteral("Unsupported format .") + extension + QStringLiteral(" \u2014 use PDF, DOC, DOCX, TXT or RTF."));
        return;
    }
    // Only a regular file whose size can be read: a FIFO or a device would be read without end.
    if (path.isEmpty() || !info.exists() || !info.isFile() || !info.isReadable() || info.size() < 0) {
        showCVError(QString::fromUtf8(Wizard::kUnreadableCV));
        return;
    }
    // Larger than the API's maximum CV size, checked before anything is kept.
    if (info.size() > OnboardingAPI::maxCVBytes) {
        showCVError(QString::fromUtf8(Wizard::kTooLargeCV));
        return;
    }
    // Stored as an absolute file URL, so the path stays valid whatever the working directory is.
    m_draft.cvURL = QUrl::fromLocalFile(info.absoluteFilePath());
    renderCVFileLabel();
    m_wizard.refreshFooter();
}

void OnboardingProfileSteps::handleBrowseCV()
{
    QStringList patterns;
    for (const QString& ext : Wizard::cvExtensions())
        patterns << QStringLiteral("*.") + ext << QStringLiteral("*.") + ext.toUpper();
    // In the home folder: the folder the program was started from is rarely where a CV is.
    auto* dialog = new QFileDialog(m_wizard.window(), QStringLiteral("Choose your CV"), QDir::homePath());
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("CV (%1)").arg(patterns.join(QLatin1Char(' '))));
    // Window-modal and opened without blocking; the dialog deletes itself when closed, and the
    // answer arrives through fileSelected.
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<OnboardingProfileSteps> self(this);
    connect(dialog, &QFileDialog::fileSelected, this, [self](const QString& file) {
        // An empty selection is ignored.
        if (self && !file.isEmpty())
            self->setCVFile(QUrl::fromLocalFile(file));
    });
    dialog->open();
}

void OnboardingProfileSteps::handleSkipCV()
{
    // Ignored while the wizard moves between screens, so a second click cannot upload and advance
    // twice.
    if (m_wizard.isTransitioning())
        return;
    // The fields are copied before the upload, so the profile sent carries the latest typed role
    // and skills, and the CV is cleared so none goes with it.
    captureSkillFields();
    m_draft.cvURL.reset();
    m_wizard.uploadProfile();
    m_wizard.advance();
}
