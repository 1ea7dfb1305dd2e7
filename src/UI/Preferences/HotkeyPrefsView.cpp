#include "UI/Preferences/HotkeyPrefsView.h"

#include "Foundation/NotificationCenter.h"
#include "UI/Preferences/PrefsPaneStyle.h"

#include <QLabel>
#include <QVBoxLayout>

const QString HotkeyPrefsView::inUseText = QStringLiteral("In use by another program \u2014 not active.");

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
}

KeyRecorderView* HotkeyPrefsView::recorder(KeyRecorderView::Binding binding) const
{
    switch (binding) {
    case KeyRecorderView::Binding::voice: return m_voiceRecorder;
    case KeyRecorderView::Binding::voicePaste: return m_voicePasteRecorder;
    case KeyRecorderView::Binding::history: return m_historyRecorder;
    }
    return nullptr;
}

QLabel* HotkeyPrefsView::inUseNote(KeyRecorderView::Binding binding) const
{
    return m_notes[int(binding)];
}

void HotkeyPrefsView::buildUI()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    const auto addRecorder = [&](KeyRecorderView* recorder, KeyRecorderView::Binding binding) {
        recorder->setBinding(binding);
        recorder->setFixedSize(200, 28);
        connect(recorder, &KeyRecorderView::shortcutStored, this, &HotkeyPrefsView::hotkeyChanged);
        layout->addWidget(recorder);
        QLabel* note = PrefsPaneStyle::makeDescription(inUseText, this);
        QPalette palette = note->palette();
        palette.setColor(QPalette::WindowText, QColor(0xE0, 0x3E, 0x3E));
        note->setPalette(palette);
        note->setContentsMargins(0, 2, 0, 0);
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
}

void HotkeyPrefsView::setLiveQuery(LiveQuery query)
{
    m_liveQuery = std::move(query);
    refreshLiveness();
}

void HotkeyPrefsView::refreshDisplay()
{
    for (KeyRecorderView* r : { m_voiceRecorder, m_voicePasteRecorder, m_historyRecorder })
        r->setBinding(r->binding());
}

void HotkeyPrefsView::refreshLiveness()
{
    for (auto binding :
        { KeyRecorderView::Binding::voice, KeyRecorderView::Binding::voicePaste, KeyRecorderView::Binding::history })
        m_notes[int(binding)]->setVisible(m_liveQuery && !m_liveQuery(binding));
}

void HotkeyPrefsView::showEvent(QShowEvent* event)
{
    refreshLiveness();
    QWidget::showEvent(event);
}

void HotkeyPrefsView::hotkeyChanged()
{
    // Observers register the shortcuts again before this returns.
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange));
    refreshLiveness();
}
