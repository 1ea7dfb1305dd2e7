#include "UI/NotesPrompt/MeetingNotesPromptWindowController.h"

#include "Services/Veskel/OnboardingAPI.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/Onboarding/Kit/AuroraBackgroundView.h"
#include "UI/Onboarding/Kit/BusySpinner.h"
#include "UI/Onboarding/Kit/GlassCardView.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/Onboarding/Kit/PillButtons.h"
#include "UI/WindowPresentation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace S = OnboardingStyle;
namespace P = PromptWindowParts;

MeetingNotesPromptWindowController& MeetingNotesPromptWindowController::shared()
{
    static auto* controller = new MeetingNotesPromptWindowController();
    return *controller;
}

MeetingNotesPromptWindowController::MeetingNotesPromptWindowController(QObject* parent)
    : QObject(parent)
{
    buildUI();
}

MeetingNotesPromptWindowController::~MeetingNotesPromptWindowController()
{
    delete m_window;
}

void MeetingNotesPromptWindowController::buildUI()
{
    m_window = P::makeWindow(QStringLiteral("Meeting Notes Prompt"), 760, 600);
    WindowPresentation::returnToAccessoryOnClose(m_window);

    const auto backdrop = P::makeBackdrop(m_window, QStringLiteral("MEETING NOTES"), QStringLiteral("The notes "),
        QStringLiteral("prompt."),
        QStringLiteral("Every finished meeting recording is turned into Markdown notes with this prompt — server-side, "
                       "for all your devices. This is the same prompt as in the web Admin console: edits here apply "
                       "there too, and to every user's next recording."));
    m_background = backdrop.background;
    auto* layout = backdrop.layout;
    layout->addWidget(buildPromptCard(m_background), 1);
}

QWidget* MeetingNotesPromptWindowController::buildPromptCard(QWidget* parent)
{
    const auto prompt = P::makePromptCard(QStringLiteral("PROMPT"), parent);
    auto* card = prompt.card;
    auto* stack = prompt.stack;
    m_promptStatusBadge = prompt.badge;
    m_promptTextView = prompt.editor;

    auto* footer = new QHBoxLayout();
    footer->setSpacing(10);
    m_status = P::makeStatusLine(card);
    footer->addWidget(m_status.row, 1, Qt::AlignVCenter);
    m_resetButton = new GhostPillButton(QStringLiteral("Reset to default"), card);
    m_resetButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_resetButton, &QPushButton::clicked, this, &MeetingNotesPromptWindowController::handleReset);
    footer->addWidget(m_resetButton, 0, Qt::AlignVCenter);
    m_saveButton = new GradientPillButton(QStringLiteral("Save prompt"), card);
    m_saveButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_saveButton, &QPushButton::clicked, this, &MeetingNotesPromptWindowController::handleSave);
    footer->addWidget(m_saveButton, 0, Qt::AlignVCenter);
    stack->addLayout(footer);
    return card;
}

void MeetingNotesPromptWindowController::show()
{
    loadPrompt();
    WindowPresentation::presentCentred(m_window);
}

void MeetingNotesPromptWindowController::applyBadge(bool isOverride, bool known)
{
    if (!known) {
        m_promptStatusBadge->clear();
        return;
    }
    m_promptStatusBadge->setText(isOverride ? QStringLiteral("CUSTOMIZED") : QStringLiteral("DEFAULT"));
    S::setTextColor(m_promptStatusBadge, isOverride ? S::violetDeep() : S::textTertiary());
}

void MeetingNotesPromptWindowController::setButtonsEnabled(bool enabled)
{
    m_saveButton->setEnabled(enabled);
    m_resetButton->setEnabled(enabled);
}

void MeetingNotesPromptWindowController::loadPrompt()
{
    if (!VeskelAccount::shared().isSignedIn()) {
        m_status.set(QStringLiteral("Sign in to Brinvo to edit the notes prompt."), S::pink());
        applyBadge(false, false);
        return;
    }
    const quint64 run = ++m_run;
    m_status.set(QStringLiteral("Loading the prompt…"), S::textTertiary(), true);
    setButtonsEnabled(false);
    QPointer<MeetingNotesPromptWindowController> self(this);
    OnboardingAPI::fetchMeetingNotesPrompt([self, run](Result<OnboardingAPI::NotePrompt, OnboardingAPI::Error> result) {
        if (!self || run != self->m_run)
            return;
        if (!result.ok()) {
            self->m_status.set(result.error().description(), S::pink());
            return;
        }
        P::replaceText(self->m_promptTextView, result.value().prompt);
        self->applyBadge(result.value().isOverride, true);
        self->m_status.clear();
        self->setButtonsEnabled(true);
    });
}

void MeetingNotesPromptWindowController::handleSave()
{
    const QString text = m_promptTextView->toPlainText().trimmed();
    if (text.isEmpty()) {
        m_status.set(QStringLiteral("The prompt is empty — use Reset to default instead."), S::pink());
        return;
    }
    pushPrompt(text, QStringLiteral("Prompt saved — used for every new recording."));
}

void MeetingNotesPromptWindowController::handleReset()
{
    // One click, no confirmation: the text it replaces stays in the editor's undo history.
    pushPrompt(QString(), QStringLiteral("Back to the default prompt."));
}

void MeetingNotesPromptWindowController::pushPrompt(const QString& text, const QString& successMessage)
{
    const quint64 run = ++m_run;
    setButtonsEnabled(false);
    m_status.set(QStringLiteral("Saving…"), S::violetDeep(), true);
    QPointer<MeetingNotesPromptWindowController> self(this);
    OnboardingAPI::updateMeetingNotesPrompt(text,
        [self, run, successMessage](Result<OnboardingAPI::NotePrompt, OnboardingAPI::Error> result) {
            if (!self || run != self->m_run)
                return;
            self->setButtonsEnabled(true);
            if (!result.ok()) {
                self->m_status.set(result.error().description(), S::pink());
                return;
            }
            P::replaceText(self->m_promptTextView, result.value().prompt);
            self->applyBadge(result.value().isOverride, true);
            self->m_status.set(successMessage, S::greenDeep());
        });
}
