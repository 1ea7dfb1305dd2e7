/*
 * Controls the interview prompt window: it builds the two cards, loads the signed-in account's
 * profile into them, and sends the sources and the prompt back to the service. Every asynchronous
 * call captures a QPointer to the controller and a number taken from one of four run counters
 * (load, poll, generate, save); a reply whose number no longer matches is dropped, so
 * forgetAccount and a fresh load void everything in flight. Generate uploads the sources, asks for
 * regeneration, then polls the profile on the clock until its status turns ready or failed or
 * kMaxPolls is passed. The m_stored fields mirror what the service holds; the unsaved-edit checks,
 * discard and the close guard compare against them.
 */
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"

#include "UI/ButtonFocus.h"
#include "UI/InterviewPrompt/FileLineLabel.h"

#include "Foundation/NotificationCenter.h"
#include "Services/Veskel/InterviewProfileStore.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/Onboarding/Kit/AuroraBackgroundView.h"
#include "UI/Onboarding/Kit/BusySpinner.h"
#include "UI/Onboarding/Kit/FileDropZoneView.h"
#include "UI/Onboarding/Kit/GlassCardView.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/Onboarding/Kit/PaddedTextFieldCell.h"
#include "UI/Onboarding/Kit/PillButtons.h"
#include "UI/UnsavedEditGuard.h"
#include "UI/WindowPresentation.h"
#include "Utilities/RtfPlainText.h"

#include <QEvent>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStringDecoder>
#include <QVBoxLayout>

namespace S = OnboardingStyle;
namespace P = PromptWindowParts;

namespace {

// Lower-case suffixes, compared after toLower, that setCVFile accepts.
const QStringList& cvExtensions()
{
    static const QStringList list { "pdf", "doc", "docx", "txt", "rtf", "md" };
    return list;
}

void replaceLineText(QLineEdit* field, const QString& text)
{
    // Unchanged text is left alone so no empty undo step is recorded.
    if (field->text() == text)
        return;
    // Selecting and inserting keeps the replacement undoable, unlike setText.
    field->selectAll();
    field->insert(text);
}

} // namespace

InterviewPromptWindowController& InterviewPromptWindowController::shared()
{
    // Created on first use and never deleted, so the window lives for the whole process.
    static auto* controller = new InterviewPromptWindowController();
    return *controller;
}

InterviewPromptWindowController::InterviewPromptWindowController(Clock& clock,
    std::function<void()> refreshProfileCache, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_refreshProfileCache(refreshProfileCache ? std::move(refreshProfileCache)
                                                : std::function<void()>([] { InterviewProfileStore::shared().refresh(); }))
{
    buildUI();
    auto& center = NotificationCenter::shared();
    // An account change reloads only while the window is shown; a hidden window loads afresh in
    // show.
    center.addObserver(QString::fromLatin1(NotificationName::veskelAccountDidChange), this, [this](const QVariantMap&) {
        if (m_window && m_window->isVisible())
            loadProfile();
    });
    // A new or removed credential means another account (or none) from now on.
    center.addObserver(QString::fromLatin1(NotificationName::tamblixAPIKeyDidChange), this,
        [this](const QVariantMap&) { forgetAccount(); });
}

InterviewPromptWindowController::~InterviewPromptWindowController()
{
    // Polling stops before the window and the widgets it updates are deleted.
    stopPolling();
    delete m_window;
}

// MARK: - Building

void InterviewPromptWindowController::buildUI()
{
    m_window = P::makeWindow(QStringLiteral("Interview Prompt"), kWindowWidth, kWindowHeight);
    // The controller watches the window's Close event to stop polling.
    m_window->installEventFilter(this);
    WindowPresentation::returnToAccessoryOnClose(m_window);

    const auto backdrop = P::makeBackdrop(m_window, QStringLiteral("INTERVIEW COPILOT"), QStringLiteral("Your personal "),
        QStringLiteral("prompt."),
        QStringLiteral("Brinvo builds a personal system prompt from your CV, target role and the job you're "
                       "interviewing for — every AI answer is steered by it. Update the sources and regenerate, "
                       "or edit the prompt directly."));
    m_background = backdrop.background;
    P::addCardRow(m_window, backdrop, { buildSourcesCard(m_background), buildPromptCard(m_background) }, 18, kWindowWidth);

    // Run only after both cards exist, since they write into the label, badge and save button the
    // cards created.
    renderCVLabel();
    applyPromptState(QStringLiteral("none"), std::nullopt);

    // The guard calls these back when the window closes with unsaved work; detail names which part
    // is unsaved.
    UnsavedEditGuard::Edits edits;
    edits.unsaved = [this] { return hasUnsavedEdit(); };
    edits.save = [this](std::function<void(bool)> done) { saveEdits(std::move(done)); };
    edits.discard = [this] { discardEdits(); };
    edits.detail = [this] {
        QStringList lines;
        if (hasUnsavedSources())
            lines << QStringLiteral("Saving stores the target role, CV and job posting in your profile; Generate builds a "
                                    "new prompt from them.");
        if (hasUnsavedPrompt())
            lines << QStringLiteral("Saving your edited prompt uses it in every AI Assist answer.");
        return lines.join(QLatin1Char(' '));
    };
    m_closeGuard = new UnsavedEditGuard(m_window, QStringLiteral("Save your changes to the interview prompt?"), std::move(edits));
}

void InterviewPromptWindowController::styleTextField(PaddedTextFieldCell* field, const QString& placeholder)
{
    field->setPadding({ 12, 8 });
    field->setPlaceholderText(placeholder);
    field->setFont(S::systemFont(13));
    field->setStyleSheet(QStringLiteral("QLineEdit { background: rgba(255,255,255,0.7); color: rgb(11,10,31);"
                                        " border: 1px solid rgba(11,10,31,0.16); border-radius: 10px; }"));
}

QWidget* InterviewPromptWindowController::buildSourcesCard(QWidget* parent)
{
    auto* card = new GlassCardView(parent);
    // The sources at the top, the status and Generate at the bottom, at least 10 apart; a long
    // status takes its room from that gap only.
    auto* outer = new QVBoxLayout(card);
    outer->setContentsMargins(18, 18, 18, 16);
    outer->setSpacing(0);
    auto* sources = new QWidget(card);
    // Fixed height, so any extra card height goes to the stretch above the status, not to the
    // sources.
    sources->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* stack = new QVBoxLayout(sources);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    outer->addWidget(sources);

    stack->addWidget(P::sectionLabel(QStringLiteral("TARGET ROLE"), 10, card));
    auto* role = new PaddedTextFieldCell(card);
    styleTextField(role, QStringLiteral("e.g. Senior Backend Engineer"));
    role->setFixedHeight(36);
    m_roleField = role;
    stack->addWidget(role);
    stack->addSpacing(2);

    stack->addWidget(P::sectionLabel(QStringLiteral("CV"), 10, card));
    // The drop callback holds a guarded pointer, so a drop after the controller is gone does
    // nothing.
    QPointer<InterviewPromptWindowController> self(this);
    auto* drop = new FileDropZoneView(QStringLiteral("Drop your CV here"), QStringLiteral("PDF · DOC · DOCX · TXT · RTF"),
        [self](const QUrl& url) {
            if (self)
                self->setCVFile(url.toLocalFile());
        },
        card);
    drop->setFixedHeight(92);
    stack->addWidget(drop);
    auto* cvRow = new QHBoxLayout();
    cvRow->setSpacing(10);
    m_cvFileLabel = new FileLineLabel(card);
    m_cvFileLabel->setFont(S::systemFont(11.5, QFont::DemiBold));
    // Stretch 1 gives the file line all spare width; it shortens its name rather than pushing the
    // link out.
    cvRow->addWidget(m_cvFileLabel, 1);
    auto* browse = new LinkTextButton(QStringLiteral("Browse files…"), card);
    connect(browse, &QPushButton::clicked, this, &InterviewPromptWindowController::handleBrowseCV);
    cvRow->addWidget(browse);
    stack->addLayout(cvRow);
    stack->addSpacing(2);

    stack->addWidget(P::sectionLabel(QStringLiteral("JOB POSITION — PASTE THE POSTING (OPTIONAL)"), 10, card));
    m_positionTextView = P::makeTextEditor(card);
    m_positionTextView->setFixedHeight(104);
    stack->addWidget(m_positionTextView);
    auto* loadFile = new LinkTextButton(QStringLiteral("Load from a file…"), card);
    connect(loadFile, &QPushButton::clicked, this, &InterviewPromptWindowController::handleLoadPosition);
    stack->addWidget(loadFile, 0, Qt::AlignLeft);

    outer->addSpacing(10);
    outer->addStretch(1);
    auto* bottom = new QVBoxLayout();
    bottom->setSpacing(8);
    m_status = P::makeStatusLine(card);
    bottom->addWidget(m_status.row);
    m_generateButton = new GradientPillButton(QStringLiteral("Generate my prompt"), card);
    m_generateButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_generateButton, &QPushButton::clicked, this, &InterviewPromptWindowController::handleGenerate);
    bottom->addWidget(m_generateButton);
    outer->addLayout(bottom);
    return card;
}

QWidget* InterviewPromptWindowController::buildPromptCard(QWidget* parent)
{
    const auto prompt = P::makePromptCard(QStringLiteral("YOUR PROMPT"), parent);
    auto* card = prompt.card;
    auto* stack = prompt.stack;
    m_promptStatusBadge = prompt.badge;
    m_promptTextView = prompt.editor;

    auto* footer = new QHBoxLayout();
    footer->setSpacing(12);
    auto* hint = new QLabel(QStringLiteral("Edits are saved to your account and used verbatim in every AI Assist answer."), card);
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    hint->setFont(S::systemFont(10.5));
    S::setTextColor(hint, S::textTertiary());
    footer->addWidget(hint, 1);
    m_saveButton = new GhostPillButton(QStringLiteral("Save edits"), card);
    m_saveButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_saveButton, &QPushButton::clicked, this, &InterviewPromptWindowController::handleSavePrompt);
    footer->addWidget(m_saveButton, 0, Qt::AlignVCenter);
    stack->addLayout(footer);
    return card;
}

// MARK: - Showing and closing

void InterviewPromptWindowController::show()
{
    // Shown again while it holds edits: they stay.
    if (!(m_window->isVisible() && hasUnsavedEdit())) {
        // A fresh showing drops any CV chosen before and reloads from the service, so an unsaved
        // choice never survives a close.
        m_chosenCVURL.reset();
        m_cvFromSetup = false;
        renderCVLabel();
        loadProfile();
    }
    WindowPresentation::presentCentred(m_window);
}

bool InterviewPromptWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // The event is not consumed: the close still goes on as the window and its guard decide.
    if (watched == m_window && event->type() == QEvent::Close)
        windowWillClose();
    return QObject::eventFilter(watched, event);
}

void InterviewPromptWindowController::windowWillClose()
{
    stopPolling();
}

void InterviewPromptWindowController::forgetAccount()
{
    stopPolling();
    // Bumping every counter makes each reply still in flight for the old account drop itself when
    // it arrives.
    ++m_loadRun;
    ++m_pollRun;
    ++m_generateRun;
    ++m_saveRun;
    m_chosenCVURL.reset();
    m_cvFromSetup = false;
    m_profile.reset();
    // The setup's answers stay in their store, which keeps them for the same account's next sign-in.
    // Cleared without undo: nothing of the previous account can come back into a field.
    m_roleField->setText(QString());
    P::clearText(m_positionTextView);
    P::clearText(m_promptTextView);
    m_storedRole.clear();
    m_storedPosting.clear();
    m_storedPrompt.clear();
    m_status.spinner->stopAnimation();
    renderCVLabel();
    applyPromptState(QStringLiteral("none"), std::nullopt);
    // Enabled only when a new account is already signed in.
    m_generateButton->setEnabled(VeskelAccount::shared().isSignedIn());
}

// MARK: - Loading

void InterviewPromptWindowController::loadProfile()
{
    // Each load takes a new number; a later load or forgetAccount makes this reply stale.
    const quint64 run = ++m_loadRun;
    // The load answers for the profile from now on: a poll sent before it is answered too late.
    ++m_pollRun;
    // Signed out: nothing is sent, Generate is disabled and the badge shows not generated.
    if (!VeskelAccount::shared().isSignedIn()) {
        setStatus(QStringLiteral("Sign in to Brinvo to manage your prompt."), S::errorText());
        m_generateButton->setEnabled(false);
        applyPromptState(QStringLiteral("none"), std::nullopt);
        return;
    }
    m_generateButton->setEnabled(true);
    setStatus(QStringLiteral("Loading your profile…"), S::textTertiary());
    QPointer<InterviewPromptWindowController> self(this);
    OnboardingAPI::fetchProfile([self, run](Result<std::optional<OnboardingAPI::Profile>, OnboardingAPI::APIError> result) {
        if (!self || run != self->m_loadRun)
            return;
        // On failure the wizard's unsent answers are still offered, so they can be sent even when
        // the profile cannot be read.
        if (!result.ok()) {
            self->offerUnsentProfile();
            self->setStatus(result.error().description(), S::errorText());
            return;
        }
        // A signed-in account without a profile yields an empty optional, and populateSources then
        // clears the fields.
        self->m_profile = result.value();
        self->populateSources();
        // Offered after populateSources, so the wizard's role replaces the loaded one both in the
        // field and in m_storedRole.
        const bool unsent = self->offerUnsentProfile();
        const QString status = self->profileStatus();
        self->applyPromptState(status, self->m_profile ? self->m_profile->interviewPrompt : std::nullopt);
        // A generation still running on the service resumes polling here; otherwise the status
        // tells of unsent answers or is cleared.
        if (status == QLatin1String("pending"))
            self->beginPolling();
        else if (unsent)
            self->setStatus(QString::fromUtf8(kUnsentProfileNote), S::errorText());
        else
            self->m_status.clear();
    });
}

std::optional<InterviewPromptWindowController::UnsentProfile> InterviewPromptWindowController::unsentProfile()
{
    return UnsentProfileStore::load();
}

void InterviewPromptWindowController::keepUnsentProfile(const UnsentProfile& profile)
{
    UnsentProfileStore::keep(profile);
}

void InterviewPromptWindowController::forgetUnsentProfile()
{
    UnsentProfileStore::forget();
}

// Puts the answers the wizard could not send into the fields Generate sends.
bool InterviewPromptWindowController::offerUnsentProfile()
{
    const std::optional<UnsentProfile> unsent = unsentProfile();
    if (!unsent) {
        // Gone with another account's sign-in: its CV is not this account's to send.
        if (m_cvFromSetup) {
            m_chosenCVURL.reset();
            m_cvFromSetup = false;
            renderCVLabel();
        }
        return false;
    }
    // The skills live only in the profile and go with every upload, so a profile is created to
    // carry them when none was loaded.
    if (!m_profile)
        m_profile.emplace();
    m_profile->hardSkills = unsent->hardSkills;
    m_profile->softSkills = unsent->softSkills;
    // Kept with the setup's answers until they reach the service: not an edit of this window.
    replaceLineText(m_roleField, unsent->targetRole);
    m_storedRole = unsent->targetRole;
    // A setup CV is used only while its file still exists; marked as from the setup, it counts as
    // no edit and is dropped once the unsent answers are gone.
    if (unsent->cvPath && QFileInfo(*unsent->cvPath).isFile()) {
        m_chosenCVURL = QUrl::fromLocalFile(*unsent->cvPath);
        m_cvFromSetup = true;
    }
    renderCVLabel();
    return true;
}

QString InterviewPromptWindowController::profileStatus() const
{
    // No profile and no status both read as none, which the badge shows as not generated.
    if (m_profile && m_profile->promptStatus)
        return *m_profile->promptStatus;
    return QStringLiteral("none");
}

void InterviewPromptWindowController::populateSources()
{
    // An absent field is kept as empty text, so an empty field counts as unchanged.
    m_storedRole = m_profile ? m_profile->targetRole.value_or(QString()) : QString();
    m_storedPosting = m_profile ? m_profile->positionText.value_or(QString()) : QString();
    replaceLineText(m_roleField, m_storedRole);
    P::replaceText(m_positionTextView, m_storedPosting);
    renderCVLabel();
}

void InterviewPromptWindowController::applyPromptState(const QString& status, const std::optional<QString>& prompt)
{
    // Without a prompt the editor and stored prompt keep their text; only the badge changes.
    if (prompt) {
        m_storedPrompt = *prompt;
        P::replaceText(m_promptTextView, *prompt);
    }
    // Any status other than ready, pending or failed, none included, shows as not generated.
    QString text = QStringLiteral("NOT GENERATED YET");
    QColor color = S::textTertiary();
    if (status == QLatin1String("ready")) {
        text = QStringLiteral("READY");
        color = S::greenDeep();
    } else if (status == QLatin1String("pending")) {
        text = QStringLiteral("GENERATING…");
        color = S::violetDeep();
    } else if (status == QLatin1String("failed")) {
        text = QStringLiteral("FAILED — TRY AGAIN");
        color = S::errorText();
    }
    m_promptStatusBadge->setText(text);
    S::setTextColor(m_promptStatusBadge, color);
    // Saving needs only a signed-in account, whatever the status.
    m_saveButton->setEnabled(VeskelAccount::shared().isSignedIn());
}

void InterviewPromptWindowController::renderCVLabel()
{
    // A pending choice is shown over the file the service holds; e.g. picking cv.pdf shows "✓
    // cv.pdf — will upload on Generate" until its upload succeeds.
    if (m_chosenCVURL) {
        m_cvFileLabel->setLine(QStringLiteral("✓ "), m_chosenCVURL->fileName(), QStringLiteral(" — will upload on Generate"));
        S::setTextColor(m_cvFileLabel, S::greenDeep());
    } else if (m_profile && m_profile->cvFilename) {
        m_cvFileLabel->setLine(QStringLiteral("✓ "), *m_profile->cvFilename, QString());
        S::setTextColor(m_cvFileLabel, S::greenDeep());
    } else {
        m_cvFileLabel->setPlainLine(QStringLiteral("No CV uploaded yet"));
        S::setTextColor(m_cvFileLabel, S::textTertiary());
    }
}

// MARK: - Sources

void InterviewPromptWindowController::setCVFile(const QString& path)
{
    const QFileInfo info(path);
    const QString extension = info.suffix().toLower();
    // Checked before existence, so a wrong type is named even for a missing file; e.g. notes.xls
    // reports .xls as unsupported.
    if (!cvExtensions().contains(extension)) {
        setStatus(QStringLiteral("Unsupported format .") + extension + QStringLiteral(" — use PDF, DOC, DOCX, TXT or RTF."),
            S::errorText());
        return;
    }
    // The same rule as the upload's: a local regular file whose size can be read.
    if (path.isEmpty() || !info.isFile()) {
        setStatus(QStringLiteral("Could not read that file."), S::errorText());
        return;
    }
    // Rejected here against the upload's own limit, before any request is made.
    if (info.size() > OnboardingAPI::maxCVBytes) {
        setStatus(QStringLiteral("That file is over 8 MB — export a lighter version and try again."), S::errorText());
        return;
    }
    // Kept as an absolute file URL; a choice made here is an edit, unlike one from the setup.
    m_chosenCVURL = QUrl::fromLocalFile(info.absoluteFilePath());
    m_cvFromSetup = false;
    m_status.clear();
    renderCVLabel();
}

void InterviewPromptWindowController::handleBrowseCV()
{
    // In the home folder, as the folder the program was started from is rarely where a CV is.
    auto* dialog = new QFileDialog(m_window, QStringLiteral("Choose your CV"), QDir::homePath());
    // Deleted on close; open() shows it window-modal without blocking, and fileSelected feeds
    // setCVFile, which checks the file again.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("CV (*.pdf *.doc *.docx *.txt *.rtf *.md)"));
    connect(dialog, &QFileDialog::fileSelected, this, &InterviewPromptWindowController::setCVFile);
    dialog->open();
}

void InterviewPromptWindowController::handleLoadPosition()
{
    auto* dialog = new QFileDialog(m_window, QStringLiteral("Load a job posting"), QDir::homePath());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("Text (*.txt *.md *.rtf)"));
    connect(dialog, &QFileDialog::fileSelected, this, &InterviewPromptWindowController::loadPositionFile);
    dialog->open();
}

void InterviewPromptWindowController::loadPositionFile(const QString& path)
{
    const auto unreadable = [this] { setStatus(QStringLiteral("Could not read that file as text."), S::errorText()); };
    const auto tooLarge = [this] { setStatus(QStringLiteral("That file is too large for a job posting."), S::errorText()); };
    QFile file(path);
    // A missing path, a directory or a file that cannot be opened all read as unreadable.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return unreadable();
    if (file.size() > kMaxPostingBytes)
        return tooLarge();
    // The file may have grown since its size was read: never hold more than the limit.
    const QByteArray bytes = file.read(kMaxPostingBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return unreadable();
    // Reading one byte past the limit is what catches growth: exactly kMaxPostingBytes is
    // accepted, one more is too large.
    if (bytes.size() > kMaxPostingBytes)
        return tooLarge();
    // RTF is converted to plain text; when that fails the bytes are still tried as UTF-8 below.
    if (QFileInfo(path).suffix().toLower() == QLatin1String("rtf")) {
        if (const auto text = plainTextFromRTF(bytes)) {
            P::replaceText(m_positionTextView, *text);
            return;
        }
    }
    // A stateful decoder reports invalid UTF-8 through hasError, so a file that is not UTF-8 text
    // is rejected.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return unreadable();
    P::replaceText(m_positionTextView, text);
}

// MARK: - Generating

void InterviewPromptWindowController::handleGenerate()
{
    QPointer<InterviewPromptWindowController> self(this);
    // The upload takes a generate number that the regenerate reply checks too, so a second
    // Generate or forgetAccount voids both steps.
    const bool sent = uploadSources(&InterviewPromptWindowController::m_generateRun, QStringLiteral("Uploading your profile…"),
        [self](bool current, const std::optional<QString>& error) {
            if (!self || !current)
                return;
            if (error)
                return self->finishGeneration(*error);
            // Read after the upload's own increment, so it matches only while no newer Generate
            // has started.
            const quint64 run = self->m_generateRun;
            self->setStatus(QStringLiteral("Generating your prompt…"), S::violetDeep(), true);
            self->applyPromptState(QStringLiteral("pending"), std::nullopt);
            OnboardingAPI::regeneratePrompt([self, run](Result<Unit, OnboardingAPI::APIError> regenerate) {
                if (!self || run != self->m_generateRun)
                    return;
                if (!regenerate.ok())
                    return self->finishGeneration(regenerate.error().description());
                // Regeneration only starts the work; its result comes from polling.
                self->beginPolling();
            });
        });
    // Disabled only when an upload was sent; finishGeneration or a ready poll enables it again.
    if (sent)
        ButtonFocus::disable(m_generateButton);
}

// runs points at one run counter, so Generate and Save each void only their own earlier uploads.
bool InterviewPromptWindowController::uploadSources(quint64 InterviewPromptWindowController::*runs, const QString& busyText,
    std::function<void(bool current, const std::optional<QString>& error)> then)
{
    if (!VeskelAccount::shared().isSignedIn()) {
        setStatus(QStringLiteral("Sign in to Brinvo first."), S::errorText());
        return false;
    }
    const QString role = m_roleField->text().trimmed();
    // The role is the only required source; focus moves to its field.
    if (role.isEmpty()) {
        setStatus(QStringLiteral("Add your target role first."), S::errorText());
        m_roleField->setFocus();
        return false;
    }
    setStatus(busyText, S::violetDeep(), true);
    const QString posting = m_positionTextView->toPlainText().trimmed();
    // Skills come from the loaded profile or the setup's unsent answers; without either, empty
    // lists are sent.
    const QStringList hard = m_profile ? m_profile->hardSkills.value_or(QStringList()) : QStringList();
    const QStringList soft = m_profile ? m_profile->softSkills.value_or(QStringList()) : QStringList();
    // With no pending CV choice no file is passed.
    const std::optional<QString> cv = m_chosenCVURL ? std::optional<QString>(m_chosenCVURL->toLocalFile()) : std::nullopt;
    const quint64 run = ++(this->*runs);
    QPointer<InterviewPromptWindowController> self(this);
    OnboardingAPI::uploadProfile(role, hard, soft, cv, posting,
        [self, runs, run, role, posting, cv, then](Result<Unit, OnboardingAPI::APIError> upload) {
            // A stale reply still calls then with current false, so a waiting save callback always
            // hears back.
            if (!self || run != self.data()->*runs)
                return then(false, std::nullopt);
            if (!upload.ok())
                return then(true, upload.error().description());
            // Only a successful upload moves the sent values into the stored copies and clears the
            // wizard's unsent answers.
            self->sourcesStored(role, posting, cv);
            then(true, std::nullopt);
        });
    return true;
}

void InterviewPromptWindowController::finishGeneration(const QString& error)
{
    stopPolling();
    m_generateButton->setEnabled(true);
    setStatus(error, S::errorText());
    // The badge returns to the profile's last known status, e.g. ready when an earlier prompt
    // exists.
    applyPromptState(profileStatus(), std::nullopt);
}

// MARK: - Polling

void InterviewPromptWindowController::beginPolling()
{
    stopPolling();
    // A new poll run, so replies of any earlier polling are dropped.
    ++m_pollRun;
    m_pollAttempts = 0;
    setStatus(QStringLiteral("Generating your prompt…"), S::violetDeep(), true);
    applyPromptState(QStringLiteral("pending"), std::nullopt);
    QPointer<InterviewPromptWindowController> self(this);
    // Repeats on the injected clock; the handle kept in m_pollTimer is what stopPolling cancels.
    m_pollTimer = m_clock.scheduleRepeating(kPollInterval, this, [self] {
        if (self)
            self->pollOnce();
    });
}

void InterviewPromptWindowController::pollOnce()
{
    // Counted before fetching: with kMaxPolls at N, tick N+1 gives up without a request.
    if (++m_pollAttempts > kMaxPolls) {
        finishGeneration(QStringLiteral("Generation is taking longer than expected — reopen this window later."));
        return;
    }
    const quint64 run = m_pollRun;
    QPointer<InterviewPromptWindowController> self(this);
    OnboardingAPI::fetchProfile([self, run](Result<std::optional<OnboardingAPI::Profile>, OnboardingAPI::APIError> result) {
        // A failed poll waits for the next tick; a reply of an earlier or stopped run is dropped.
        if (!self || run != self->m_pollRun || !self->m_pollTimer || !result.ok())
            return;
        // Each successful poll replaces the whole profile.
        self->m_profile = result.value();
        const QString status = self->profileStatus();
        // A status still pending does nothing and waits for the next tick.
        if (status == QLatin1String("ready")) {
            self->stopPolling();
            self->m_generateButton->setEnabled(true);
            self->applyPromptState(status, self->m_profile->interviewPrompt);
            self->setStatus(QStringLiteral("Your prompt is ready."), S::greenDeep());
            // The profile refresh callback runs only once a prompt is ready or saved.
            self->m_refreshProfileCache();
        } else if (status == QLatin1String("failed")) {
            self->finishGeneration(QStringLiteral("Generation failed — try again in a minute."));
        }
    });
}

void InterviewPromptWindowController::stopPolling()
{
    if (m_pollTimer)
        m_pollTimer->cancel();
    // Reset even after cancel, since a null m_pollTimer is what marks polling as stopped for
    // replies in flight.
    m_pollTimer.reset();
}

// MARK: - Saving

void InterviewPromptWindowController::handleSavePrompt()
{
    savePrompt({});
}

void InterviewPromptWindowController::savePrompt(std::function<void(bool)> done)
{
    // done may be empty, as for the Save button; tell calls it only when set.
    const auto tell = [](const std::function<void(bool)>& done, bool stored) {
        if (done)
            done(stored);
    };
    const QString text = m_promptTextView->toPlainText().trimmed();
    // An empty prompt is never sent; the caller hears false.
    if (text.isEmpty()) {
        setStatus(QStringLiteral("The prompt is empty — nothing to save."), S::errorText());
        return tell(done, false);
    }
    ButtonFocus::disable(m_saveButton);
    const quint64 run = ++m_saveRun;
    QPointer<InterviewPromptWindowController> self(this);
    // text is captured so the stored prompt becomes exactly what was sent, even if the editor
    // changed meanwhile.
    OnboardingAPI::updatePrompt(text, [self, run, text, done, tell](Result<Unit, OnboardingAPI::APIError> result) {
        if (!self || run != self->m_saveRun)
            return tell(done, false);
        // Enabled again on any current reply, success or not; a stale reply leaves the button to
        // the newer save.
        self->m_saveButton->setEnabled(true);
        if (!result.ok()) {
            self->setStatus(result.error().description(), S::errorText());
            return tell(done, false);
        }
        self->setStatus(QStringLiteral("Prompt saved."), S::greenDeep());
        // The saved prompt becomes the stored prompt, so it no longer counts as unsaved, and the
        // badge reads ready.
        self->applyPromptState(QStringLiteral("ready"), text);
        self->m_refreshProfileCache();
        tell(done, true);
    });
}

bool InterviewPromptWindowController::hasUnsavedSources() const
{
    // Compared trimmed, so whitespace at the ends is no edit; a CV chosen by hand is always
    // unsaved, one from the setup never.
    return m_roleField->text().trimmed() != m_storedRole.trimmed()
        || m_positionTextView->toPlainText().trimmed() != m_storedPosting.trimmed() || (m_chosenCVURL && !m_cvFromSetup);
}

bool InterviewPromptWindowController::hasUnsavedPrompt() const
{
    return m_promptTextView->toPlainText().trimmed() != m_storedPrompt.trimmed();
}

bool InterviewPromptWindowController::hasUnsavedEdit() const
{
    return hasUnsavedSources() || hasUnsavedPrompt();
}

void InterviewPromptWindowController::saveEdits(std::function<void(bool)> done)
{
    // No source edit: the prompt is saved alone, or success is reported at once when nothing is
    // unsaved.
    if (!hasUnsavedSources())
        return hasUnsavedPrompt() ? savePrompt(std::move(done)) : done(true);
    QPointer<InterviewPromptWindowController> self(this);
    // Sources first, then the prompt, so a failed upload stops before the prompt is sent.
    saveSources([self, done](bool stored) {
        if (!self || !stored)
            return done(false);
        // Checked again after the upload, as the prompt may match its stored copy by then.
        if (!self->hasUnsavedPrompt())
            return done(true);
        self->savePrompt(done);
    });
}

// The sources as Generate sends them, without generating.
void InterviewPromptWindowController::saveSources(std::function<void(bool)> done)
{
    QPointer<InterviewPromptWindowController> self(this);
    // Uses the save counter, so a Generate upload in flight does not void it.
    const bool sent = uploadSources(&InterviewPromptWindowController::m_saveRun, QStringLiteral("Saving your profile…"),
        [self, done](bool current, const std::optional<QString>& error) {
            if (!self || !current)
                return done(false);
            if (error) {
                self->setStatus(*error, S::errorText());
                return done(false);
            }
            self->m_status.clear();
            done(true);
        });
    // Not sent, signed out or without a role: the reason is already in the status, and the caller
    // hears false.
    if (!sent)
        done(false);
}

void InterviewPromptWindowController::sourcesStored(const QString& role, const QString& posting, const std::optional<QString>& cv)
{
    // The sent answers leave the wizard's store, so offerUnsentProfile stops putting them back.
    UnsentProfileStore::sent();
    // The pending choice is cleared so renderCVLabel names the file the service now holds.
    m_chosenCVURL.reset();
    m_cvFromSetup = false;
    m_storedRole = role;
    m_storedPosting = posting;
    if (!m_profile)
        m_profile.emplace();
    m_profile->targetRole = role;
    m_profile->positionText = posting;
    // The service now holds this file; the label names it instead of the pending choice.
    if (cv)
        m_profile->cvFilename = QFileInfo(*cv).fileName();
    renderCVLabel();
}

void InterviewPromptWindowController::discardEdits()
{
    replaceLineText(m_roleField, m_storedRole);
    P::replaceText(m_positionTextView, m_storedPosting);
    P::replaceText(m_promptTextView, m_storedPrompt);
    // Only a CV chosen by hand is undone; one from the setup stays with its unsent answers.
    if (m_chosenCVURL && !m_cvFromSetup) {
        m_chosenCVURL.reset();
        renderCVLabel();
    }
}

void InterviewPromptWindowController::setStatus(const QString& text, const QColor& color, bool busy)
{
    m_status.set(text, color, busy);
}
