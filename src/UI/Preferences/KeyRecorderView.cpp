/*
 * Implements the shortcut recorder box: a click or Space/Return starts recording, a keyboard grab
 * sends every key to the box, and keyPressEvent turns the next acceptable key into a key code and
 * modifier bits stored for the box's binding. A function-local QPointer lets at most one recorder
 * record at a time, because starting one cancels any other. The end of recording, cancelling,
 * losing focus and hiding all lead to releasing that grab. Key codes come from CarbonKeyMap's
 * mapping of native scan codes, and Qt modifiers are folded into its four bits; signals report
 * each outcome to the owning pane.
 */
#include "UI/Preferences/KeyRecorderView.h"

#include "Platform/CarbonKeyMap.h"
#include "Platform/KeyboardLayout.h"
#include "Utilities/Settings.h"

#include <QApplication>
#include <QHash>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <optional>

const QString KeyRecorderView::recordingPrompt = QStringLiteral("Type shortcut\u2026");

namespace {
// The one recorder that is recording, if any: starting another one ends it.
QPointer<KeyRecorderView>& recordingView()
{
    // A QPointer becomes null when its recorder is destroyed, so a deleted recorder is not left in
    // the slot.
    static QPointer<KeyRecorderView> view;
    return view;
}

// The stored modifier bits of the four modifiers held; locks, keypad and group switch add nothing.
quint64 modifierBits(Qt::KeyboardModifiers modifiers)
{
    // Example: Ctrl+Shift held gives controlBit | shiftBit; Qt's Meta modifier becomes the command
    // bit.
    quint64 bits = 0;
    if (modifiers & Qt::MetaModifier)
        bits |= CarbonKeyMap::commandBit;
    if (modifiers & Qt::ShiftModifier)
        bits |= CarbonKeyMap::shiftBit;
    if (modifiers & Qt::AltModifier)
        bits |= CarbonKeyMap::optionBit;
    if (modifiers & Qt::ControlModifier)
        bits |= CarbonKeyMap::controlBit;
    return bits;
}

// Writes only the settings of the given binding, the key code and the modifiers by two separate
// calls.
void store(KeyRecorderView::Binding binding, int keyCode, quint64 modifiers)
{
    Settings& settings = Settings::shared();
    switch (binding) {
    case KeyRecorderView::Binding::voice:
        settings.setVoiceHotkeyKeyCode(keyCode);
        settings.setVoiceHotkeyModifiers(modifiers);
        break;
    case KeyRecorderView::Binding::voicePaste:
        settings.setVoicePasteHotkeyKeyCode(keyCode);
        settings.setVoicePasteHotkeyModifiers(modifiers);
        break;
    case KeyRecorderView::Binding::history:
        settings.setHotkeyKeyCode(keyCode);
        settings.setHotkeyModifiers(modifiers);
        break;
    }
}
} // namespace


KeyRecorderView::KeyRecorderView(QWidget* parent)
    : QWidget(parent)
    , beep([] { QApplication::beep(); })
    , m_label(new QLabel(this))
{
    // StrongFocus lets both Tab and a click give the box focus, which the Space/Return start and
    // the focus-out cancel depend on.
    setFocusPolicy(Qt::StrongFocus);
    m_label->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(m_label);
}

KeyRecorderView::~KeyRecorderView()
{
    // A recorder destroyed while recording still gives the keyboard back.
    if (m_recording)
        releaseKeyboard();
}



void KeyRecorderView::setBinding(Binding binding)
{
    m_binding = binding;
    refreshFromSettings();
}

QString KeyRecorderView::text() const
{
    return m_label->text();
}

void KeyRecorderView::setHotkey(int keyCode, quint64 modifiers)
{
    m_label->setText(describe(keyCode, modifiers));
}

void KeyRecorderView::refreshFromSettings()
{
    setHotkey(storedKeyCode(m_binding), storedModifiers(m_binding));
}

void KeyRecorderView::startRecording()
{
    // Another recording box is cancelled first, so its grab is released and its stored shortcut
    // shown again before this box grabs.
    if (KeyRecorderView* other = recordingView(); other && other != this)
        other->cancelRecording();
    recordingView() = this;
    m_recording = true;
    m_modifierOnly = false;
    // Focus is taken before the grab, so a later loss of focus reaches focusOutEvent and cancels.
    setFocus(Qt::MouseFocusReason);
    // Held while recording, so that a combination in use (ours or another program's) reaches the
    // box instead of its owner.
    grabKeyboard();
    m_label->setText(recordingPrompt);
    update();
}

void KeyRecorderView::endRecording()
{
    // This guard keeps releaseKeyboard and recordingEnded to one call per recording, however many
    // paths end it.
    if (!m_recording)
        return;
    m_recording = false;
    m_modifierOnly = false;
    releaseKeyboard();
    // The shared slot is cleared only if it still names this box.
    if (recordingView() == this)
        recordingView() = nullptr;
    update();
    // Emitted after the state is reset, so handlers already see isRecording() as false.
    Q_EMIT recordingEnded();
}

void KeyRecorderView::cancelRecording()
{
    if (!m_recording)
        return;
    endRecording();
    // Ending alone would leave the prompt text in the label; reading the settings puts the stored
    // shortcut back.
    refreshFromSettings();
}

bool KeyRecorderView::event(QEvent* event)
{
    // While recording, every key is the shortcut's: none is taken first by a window's own
    // shortcut (Escape closing it).
    if (m_recording && event->type() == QEvent::ShortcutOverride) {
        // Accepting ShortcutOverride makes Qt deliver the key to this widget as a KeyPress instead
        // of firing a shortcut.
        event->accept();
        return true;
    }
    // While recording, Tab and Shift+Tab come to keyPressEvent instead of moving the focus first.
    if (m_recording && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            // Tab is handed straight to keyPressEvent so that its cancel-and-move path runs;
            // passed on to QWidget::event, it would move the focus instead.
            keyPressEvent(key);
            return true;
        }
    }
    return QWidget::event(event);
}

void KeyRecorderView::refuse(const QString& reason)
{
    // beep can be replaced, so it may be empty and is checked before the call.
    if (beep)
        beep();
    Q_EMIT keyRefused(reason);
}

void KeyRecorderView::mousePressEvent(QMouseEvent* event)
{
    startRecording();
    event->accept();
}

void KeyRecorderView::keyPressEvent(QKeyEvent* event)
{
    if (!m_recording) {
        // Space or Return on the focused box starts recording, as a click does.
        const bool starts = event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        // Only an unmodified, non-repeated press starts recording; otherwise the key goes to
        // QWidget's default handling.
        if (starts && modifierBits(event->modifiers()) == 0 && !event->isAutoRepeat()) {
            event->accept();
            startRecording();
            return;
        }
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    // A lone modifier press only sets m_modifierOnly; keyReleaseEvent uses it to refuse a try made
    // of modifiers alone.
    if (isModifierKey(event->key())) {
        if (!event->isAutoRepeat())
            m_modifierOnly = true;
        return;
    }
    m_modifierOnly = false;
    // Repeats of a held key are ignored, so holding a key makes one attempt.
    if (event->isAutoRepeat())
        return;
    const quint64 modifiers = modifierBits(event->modifiers());
    // Escape alone, Tab and Shift+Tab leave the box as they leave any other control.
    if (modifiers == 0 && event->key() == Qt::Key_Escape) {
        cancelRecording();
        return;
    }
    // backTab holds only when Shift is the sole modifier. Tab alone moves the focus forward,
    // Shift+Tab or Backtab moves it back, and Tab with any other modifier falls through and can be
    // recorded.
    const bool backTab = event->key() == Qt::Key_Backtab && modifiers == CarbonKeyMap::shiftBit;
    if ((event->key() == Qt::Key_Tab && (modifiers == 0 || modifiers == CarbonKeyMap::shiftBit)) || backTab) {
        cancelRecording();
        focusNextPrevChild(!backTab && modifiers == 0);
        return;
    }
    // The stored code comes from the native scan code; a scan code with no mapping is refused.
    const std::optional<quint32> keyCode = CarbonKeyMap::carbonKeyCode(event->nativeScanCode());
    if (!keyCode) {
        // The key's native name goes into the message; a key without a name reads as "This key".
        const QString name = QKeySequence(event->key()).toString(QKeySequence::NativeText);
        refuse((name.isEmpty() ? QStringLiteral("This key") : name)
            + QStringLiteral(" cannot be part of a global shortcut. Type another shortcut."));
        return;
    }
    // A key with none of the four modifiers is refused. If only AltGr (the group switch) was held,
    // the message says so; otherwise it names the key, as in "Add Ctrl, Alt, Shift or Super to
    // F5".
    if (modifiers == 0) {
        if (event->modifiers() & Qt::GroupSwitchModifier)
            refuse(QStringLiteral("AltGr does not make a shortcut: hold Ctrl, Alt, Shift or Super with the key."));
        else
            refuse(QStringLiteral("Add Ctrl, Alt, Shift or Super to %1 to make a shortcut.").arg(keyName(int(*keyCode))));
        return;
    }
    // Stored modifiers are masked with allModifierBits before comparing, so extra bits in the
    // settings cannot hide a clash. Example: with voice holding Ctrl+Shift+K, pressing
    // Ctrl+Shift+K in the history box emits shortcutRefused naming voice, and recording goes on.
    for (Binding other : { Binding::voice, Binding::voicePaste, Binding::history }) {
        if (other != m_binding && storedKeyCode(other) == int(*keyCode)
            && (storedModifiers(other) & CarbonKeyMap::allModifierBits) == modifiers) {
            // Both grabs would fire on one press.
            if (beep)
                beep();
            Q_EMIT shortcutRefused(int(*keyCode), modifiers, other);
            return;
        }
    }
    // Stored first, then ended, then reloaded: the label shows the value read back from the
    // settings, and shortcutStored fires last, after isRecording() is already false.
    store(m_binding, int(*keyCode), modifiers);
    endRecording();
    refreshFromSettings();
    Q_EMIT shortcutStored();
}

void KeyRecorderView::keyReleaseEvent(QKeyEvent* event)
{
    if (!m_recording) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    event->accept();
    // A modifier's release is refused only when no other key came between its press and this
    // release.
    if (!event->isAutoRepeat() && isModifierKey(event->key()) && m_modifierOnly) {
        m_modifierOnly = false;
        refuse(QStringLiteral("Hold Ctrl, Alt, Shift or Super and press another key with it."));
    }
}

void KeyRecorderView::focusOutEvent(QFocusEvent* event)
{
    // Losing focus cancels, so the grab is released whenever the focus moves elsewhere.
    cancelRecording();
    QWidget::focusOutEvent(event);
}

void KeyRecorderView::hideEvent(QHideEvent* event)
{
    // Hiding cancels as well, so a recorder cannot stay recording in a pane that is no longer
    // shown.
    cancelRecording();
    QWidget::hideEvent(event);
}

void KeyRecorderView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The border takes the highlight colour while recording and the palette's Mid colour
    // otherwise.
    const QColor border = m_recording ? palette().color(QPalette::Highlight) : palette().color(QPalette::Mid);
    painter.setPen(QPen(border, 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the 1 px antialiased border on pixel centres inside the widget's
    // rect.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}



