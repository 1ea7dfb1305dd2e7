/*
 * Builds the window once, in the constructor, and keeps it until the controller is destroyed. show
 * reloads the prompt from the service unless the visible window holds an edit. Loads and stores go
 * through OnboardingAPI with callbacks that capture a QPointer to the controller and the run
 * number taken when the request started; a reply is dropped when the controller is gone or a newer
 * request has raised m_run. m_storedPrompt is the last text the service returned: hasUnsavedEdit
 * compares the editor with it and a discard restores it. Save and Reset both go through
 * pushPrompt, Reset with an empty text, and the close guard's save reuses savePrompt and learns
 * the outcome through done.
 */
#include "UI/NotesPrompt/MeetingNotesPromptWindowController.h"

#include "Services/Veskel/OnboardingAPI.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/Onboarding/Kit/AuroraBackgroundView.h"
#include "UI/Onboarding/Kit/BusySpinner.h"
#include "UI/Onboarding/Kit/GlassCardView.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/Onboarding/Kit/PillButtons.h"
#include "UI/UnsavedEditGuard.h"
#include "UI/WindowPresentation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace S = OnboardingStyle;
namespace P = PromptWindowParts;

MeetingNotesPromptWindowController& MeetingNotesPromptWindowController::shared()
{
    // Allocated and never deleted, so the shared controller's destructor does not run at exit.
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
    // m_window is a QPointer; if the window is already gone, this deletes null and does nothing.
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
    // Stretch 1 lets the prompt card take the height left below the backdrop's heading.
    layout->addWidget(buildPromptCard(m_background), 1);

    UnsavedEditGuard::Edits edits;
    // The close guard asks through these: whether an edit is unsaved, how to save it (reporting
    // success through done), and how to discard it by restoring the stored text.
    edits.unsaved = [this] { return hasUnsavedEdit(); };
    edits.save = [this](std::function<void(bool)> done) { savePrompt(std::move(done)); };
    edits.discard = [this] { P::replaceText(m_promptTextView, m_storedPrompt); };
    edits.detail = [] { return QStringLiteral("Your edit of the prompt is not saved yet. Saving applies it to every new recording."); };
    m_closeGuard = new UnsavedEditGuard(m_window, QStringLiteral("Save your changes to the notes prompt?"), std::move(edits));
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
    // Shown again while it holds an edit: the edit stays.
    if (!(m_window->isVisible() && hasUnsavedEdit()))
        loadPrompt();
    WindowPresentation::presentCentred(m_window);
}

bool MeetingNotesPromptWindowController::hasUnsavedEdit() const
{
    // Trimmed on both sides, so a text that differs only by a trailing newline does not count as
    // an edit.
    return m_promptTextView->toPlainText().trimmed() != m_storedPrompt.trimmed();
}

void MeetingNotesPromptWindowController::applyBadge(bool isOverride, bool known)
{
    // Unknown state, e.g. when signed out, clears the badge instead of guessing DEFAULT.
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
    // Raising the run number makes any reply still in flight, a save's included, be ignored.
    const quint64 run = ++m_run;
    m_status.set(QStringLiteral("Loading the prompt…"), S::textTertiary(), true);
    // Disabled until a load succeeds; after a failed load they stay disabled.
    setButtonsEnabled(false);
    QPointer<MeetingNotesPromptWindowController> self(this);
    OnboardingAPI::fetchMeetingNotesPrompt([self, run](Result<OnboardingAPI::NotePrompt, OnboardingAPI::APIError> result) {
        // Dropped when the controller is gone or a newer load or store has started.
        if (!self || run != self->m_run)
            return;
        if (!result.ok()) {
            self->m_status.set(result.error().description(), S::pink());
            return;
        }
        // Stored before the editor is filled, so hasUnsavedEdit is false right after the load.
        self->m_storedPrompt = result.value().prompt;
        P::replaceText(self->m_promptTextView, self->m_storedPrompt);
        self->applyBadge(result.value().isOverride, true);
        self->m_status.clear();
        self->setButtonsEnabled(true);
    });
}

void MeetingNotesPromptWindowController::handleSave()
{
    savePrompt({});
}

void MeetingNotesPromptWindowController::savePrompt(std::function<void(bool)> done)
{
    // Trimmed first, so a text of only spaces and newlines counts as empty.
    const QString text = m_promptTextView->toPlainText().trimmed();
    if (text.isEmpty()) {
        m_status.set(QStringLiteral("The prompt is empty — use Reset to default instead."), S::pink());
        // done hears false, so the close guard knows nothing was stored.
        if (done)
            done(false);
        return;
    }
    pushPrompt(text, QStringLiteral("Prompt saved — used for every new recording."), std::move(done));
}

void MeetingNotesPromptWindowController::handleReset()
{
    // One click, no confirmation: the text it replaces stays in the editor's undo history.
    pushPrompt(QString(), QStringLiteral("Back to the default prompt."));
}

void MeetingNotesPromptWindowController::pushPrompt(const QString& text, const QString& successMessage,
    std::function<void(bool)> done)
{
    // A new run number supersedes both pending loads and earlier stores.
    const quint64 run = ++m_run;
    setButtonsEnabled(false);
    m_status.set(QStringLiteral("Saving…"), S::violetDeep(), true);
    QPointer<MeetingNotesPromptWindowController> self(this);
    OnboardingAPI::updateMeetingNotesPrompt(text,
        [self, run, successMessage, done](Result<OnboardingAPI::NotePrompt, OnboardingAPI::APIError> result) {
            // tell calls done only when one was given.
            const auto tell = [&done](bool stored) {
                if (done)
                    done(stored);
            };
            // A reply that was superseded, or that arrives after the controller is gone, still
            // reports false through done.
            if (!self || run != self->m_run)
                return tell(false);
            // Re-enabled on both failure and success.
            self->setButtonsEnabled(true);
            if (!result.ok()) {
                self->m_status.set(result.error().description(), S::pink());
                return tell(false);
            }
            // The editor takes the text the service returned, not the text sent, so after Reset it
            // shows the reply's prompt and the badge follows the reply's override flag.
            self->m_storedPrompt = result.value().prompt;
            P::replaceText(self->m_promptTextView, self->m_storedPrompt);
            self->applyBadge(result.value().isOverride, true);
            self->m_status.set(successMessage, S::greenDeep());
            tell(true);
        });
}
