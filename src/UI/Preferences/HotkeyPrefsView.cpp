/*
 * Builds the Hotkeys pane: three key recorders, one per binding, each with a red note below it,
 * plus a Check Again button, a holding box and paste advice. The recorders report stored, refused
 * and ended recordings. A stored shortcut is broadcast as tamblixHotkeyDidChange, and then the
 * pane re-reads liveness. Liveness comes from an injectable failure query per binding and decides
 * each note's text and whether Check Again shows. The same notification arriving from elsewhere
 * triggers a queued refresh, and every show runs the retry hook and refreshes.
 */
#include "UI/Preferences/HotkeyPrefsView.h"

#include "Foundation/NotificationCenter.h"
#include "Platform/HotkeyRegistrar.h"
#include "Platform/SessionPlatform.h"
#include "UI/Preferences/PrefsPaneStyle.h"
#include "UI/Preferences/ShortcutHoldingBox.h"
#include "UI/VoicePanel/HintInk.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

QString HotkeyPrefsView::refusedText(int keyCode, quint64 modifiers, KeyRecorderView::Binding holder)
{
    QString name;
    switch (holder) {
    case KeyRecorderView::Binding::voice: name = QStringLiteral("Voice Transcription"); break;
    case KeyRecorderView::Binding::voicePaste: name = QStringLiteral("Stop & Paste"); break;
    case KeyRecorderView::Binding::history: name = QStringLiteral("Transcript History"); break;
    }
    // The message names the combination through describe and the binding that already holds it, as
    // in "... is already the Stop & Paste hotkey."
    return QStringLiteral("%1 is already the %2 hotkey. Type another shortcut.")
        .arg(KeyRecorderView::describe(keyCode, modifiers), name);
}

HotkeyPrefsView::HotkeyPrefsView(QWidget* parent)
    : QWidget(parent)
    , m_voiceRecorder(new KeyRecorderView(this))
    , m_voicePasteRecorder(new KeyRecorderView(this))
    , m_historyRecorder(new KeyRecorderView(this))
    , m_descriptionLabel(new QLabel(QStringLiteral("Click a box and type your preferred shortcut."), this))
{
    buildUI();
    refreshDisplay();
    refreshLiveness();
    // The desktop's answer to how the shortcuts are held comes later; told once they are
    // registered again.
    NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange), this,
        [this](const QVariantMap&) { QMetaObject::invokeMethod(this, &HotkeyPrefsView::refreshLiveness, Qt::QueuedConnection); });
}

HotkeyPrefsView::~HotkeyPrefsView()
{
    // The recorders end their recording while they are destroyed, after this pane's own parts.
    for (KeyRecorderView* r : { m_voiceRecorder, m_voicePasteRecorder, m_historyRecorder })
        disconnect(r, nullptr, this, nullptr);
}

KeyRecorderView* HotkeyPrefsView::recorder(KeyRecorderView::Binding binding) const
{
    switch (binding) {
    case KeyRecorderView::Binding::voice: return m_voiceRecorder;
    case KeyRecorderView::Binding::voicePaste: return m_voicePasteRecorder;
    case KeyRecorderView::Binding::history: return m_historyRecorder;
    }
    // This is reached only for a value outside the three bindings.
    return nullptr;
}

QLabel* HotkeyPrefsView::statusNote(KeyRecorderView::Binding binding) const
{
    // The note is indexed by the binding's integer value, the same slot in which buildUI stored
    // it.
    return m_notes[int(binding)];
}

void HotkeyPrefsView::buildUI()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    const auto addRecorder = [&](KeyRecorderView* recorder, KeyRecorderView::Binding binding) {
        // Each lambda captures binding, so a refusal is shown in this recorder's own note and not
        // in the holder's.
        recorder->setBinding(binding);
        recorder->setFixedSize(200, 28);
        connect(recorder, &KeyRecorderView::shortcutStored, this, &HotkeyPrefsView::hotkeyChanged);
        connect(recorder, &KeyRecorderView::shortcutRefused, this,
            [this, binding](int keyCode, quint64 modifiers, KeyRecorderView::Binding holder) {
                showNote(binding, refusedText(keyCode, modifiers, holder));
            });
        connect(recorder, &KeyRecorderView::keyRefused, this,
            [this, binding](const QString& reason) { showNote(binding, reason); });
        connect(recorder, &KeyRecorderView::recordingEnded, this, &HotkeyPrefsView::refreshLiveness);
        layout->addWidget(recorder);
        QLabel* note = PrefsPaneStyle::makeDescription(QString(), this);
        QPalette palette = note->palette();
        // Red, shaded to read on the pane.
        palette.setColor(QPalette::WindowText, HintInk::shadedToRead(QColor(0xE0, 0x3E, 0x3E), palette.color(QPalette::Window)));
        note->setPalette(palette);
        note->setContentsMargins(0, 2, 0, 0);
        // The note stays hidden until showNote gives it text.
        note->hide();
        m_notes[int(binding)] = note;
        layout->addWidget(note);
    };

    layout->addWidget(PrefsPaneStyle::makeSectionHeader(QStringLiteral("Voice Transcription Hotkey:"), this));
    layout->addSpacing(8);
    addRecorder(m_voiceRecorder, KeyRecorderView::Binding::voice);
    layout->addSpacing(20);
    layout->addWidget(PrefsPaneStyle::makeSectionHeader(QStringLiteral("Stop & Paste (Voice Note) Hotkey:"), this));
    layout->addSpacing(2);
    layout->addWidget(PrefsPaneStyle::makeDescription(
        QStringLiteral("Stops a voice note and pastes the transcript into the input you're typing in."), this));
    layout->addSpacing(8);
    addRecorder(m_voicePasteRecorder, KeyRecorderView::Binding::voicePaste);
    layout->addSpacing(20);
    layout->addWidget(PrefsPaneStyle::makeSectionHeader(QStringLiteral("Transcript History Hotkey:"), this));
    layout->addSpacing(8);
    addRecorder(m_historyRecorder, KeyRecorderView::Binding::history);
    layout->addSpacing(12);
    layout->addWidget(m_descriptionLabel);
    m_checkAgainButton = new QPushButton(QStringLiteral("Check Again"), this);
    m_checkAgainButton->setToolTip(QStringLiteral("Try the shortcuts that are not active again"));
    // Hidden until refreshLiveness finds at least one binding inactive.
    m_checkAgainButton->hide();
    connect(m_checkAgainButton, &QPushButton::clicked, this, &HotkeyPrefsView::checkAgain);
    layout->addSpacing(8);
    layout->addWidget(m_checkAgainButton, 0, Qt::AlignLeft);
    m_holdingBox = new ShortcutHoldingBox(this);
    m_holdingBox->setMaximumWidth(440);
    // A consent change re-applies every recorder's binding and then refreshes liveness and the
    // holding box.
    connect(m_holdingBox, &ShortcutHoldingBox::consentChanged, this, [this] {
        refreshDisplay();
        refreshLiveness();
    });
    layout->addSpacing(16);
    layout->addWidget(m_holdingBox);
    m_pasteAdvice = PrefsPaneStyle::makeDescription(QString(), this);
    m_pasteAdvice->setWordWrap(true);
    m_pasteAdvice->setMaximumWidth(440);
    layout->addSpacing(12);
    layout->addWidget(m_pasteAdvice);
}

void HotkeyPrefsView::checkAgain()
{
    // Without a retry hook, the button only refreshes the notes.
    if (m_retry)
        m_retry();
    refreshLiveness();
}

void HotkeyPrefsView::setFailureQuery(FailureQuery query)
{
    // Refreshing at once makes the notes follow the new query without waiting for a show.
    m_failureQuery = std::move(query);
    refreshLiveness();
}

void HotkeyPrefsView::refreshDisplay()
{
    // Each recorder is handed its own current binding again; this is the pane's only refresh of
    // the recorders.
    for (KeyRecorderView* r : { m_voiceRecorder, m_voicePasteRecorder, m_historyRecorder })
        r->setBinding(r->binding());
}

void HotkeyPrefsView::refreshLiveness()
{
    bool inactive = false;
    for (auto binding :
        { KeyRecorderView::Binding::voice, KeyRecorderView::Binding::voicePaste, KeyRecorderView::Binding::history }) {
        // With no query set, every binding counts as live.
        const HotkeyFailure failure = m_failureQuery ? m_failureQuery(binding) : HotkeyFailure::none;
        // Any single failed binding is enough to show Check Again.
        inactive |= failure != HotkeyFailure::none;
        // How the shortcuts are held is told once, in the holding box; a live one that acts only
        // in X11 windows says so in its note.
        if (failure == HotkeyFailure::none && HotkeyRegistrar::shared().scope() == HotkeyScope::x11WindowsOnly)
            showNote(binding, QStringLiteral("Active only while an X11 window is in front."));
        else
            showNote(binding, hotkeyFailureText(failure));
    }
    m_checkAgainButton->setVisible(inactive);
    if (m_holdingBox)
        m_holdingBox->refresh();
    if (m_pasteAdvice) {
        m_pasteAdvice->setText(SessionPlatform::pasteAdvice());
        // The label is hidden when the platform gives no advice, so no empty line of text is
        // shown.
        m_pasteAdvice->setHidden(m_pasteAdvice->text().isEmpty());
    }
}

void HotkeyPrefsView::showNote(KeyRecorderView::Binding binding, const QString& text)
{
    QLabel* note = m_notes[int(binding)];
    note->setText(text);
    // Empty text hides the note, and any other text shows it.
    note->setVisible(!text.isEmpty());
}

void HotkeyPrefsView::showEvent(QShowEvent* event)
{
    // Unlike the General pane, every show, spontaneous or not, retries the inactive shortcuts and
    // refreshes.
    checkAgain();
    QWidget::showEvent(event);
}

void HotkeyPrefsView::hotkeyChanged()
{
    // Observers register the shortcuts again before this returns.
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange));
    // This pane's own observer also receives the post, so a second, queued refresh follows once
    // the event loop turns.
    refreshLiveness();
}
