#include "UI/Preferences/KeyRecorderView.h"

#include "Platform/CarbonKeyMap.h"
#include "Platform/KeyboardLayout.h"
#include "Utilities/Settings.h"

#include <QApplication>
#include <QKeyEvent>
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
    static QPointer<KeyRecorderView> view;
    return view;
}

// The stored modifier bits of the four modifiers held; locks, keypad and group switch add nothing.
quint64 modifierBits(Qt::KeyboardModifiers modifiers)
{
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

bool KeyRecorderView::isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
        return true;
    default:
        return false;
    }
}

KeyRecorderView::KeyRecorderView(QWidget* parent)
    : QWidget(parent)
    , beep([] { QApplication::beep(); })
    , m_label(new QLabel(this))
{
    setFocusPolicy(Qt::ClickFocus);
    m_label->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(m_label);
}

KeyRecorderView::~KeyRecorderView()
{
    if (m_recording)
        releaseKeyboard();
}

int KeyRecorderView::storedKeyCode(Binding binding)
{
    const Settings& settings = Settings::shared();
    switch (binding) {
    case Binding::voice: return settings.voiceHotkeyKeyCode();
    case Binding::voicePaste: return settings.voicePasteHotkeyKeyCode();
    case Binding::history: return settings.hotkeyKeyCode();
    }
    return 0;
}

quint64 KeyRecorderView::storedModifiers(Binding binding)
{
    const Settings& settings = Settings::shared();
    switch (binding) {
    case Binding::voice: return settings.voiceHotkeyModifiers();
    case Binding::voicePaste: return settings.voicePasteHotkeyModifiers();
    case Binding::history: return settings.hotkeyModifiers();
    }
    return 0;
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
    if (KeyRecorderView* other = recordingView(); other && other != this)
        other->cancelRecording();
    recordingView() = this;
    m_recording = true;
    m_modifierOnly = false;
    setFocus(Qt::MouseFocusReason);
    // Held while recording, so that a combination in use (ours or another program's) reaches the
    // box instead of its owner.
    grabKeyboard();
    m_label->setText(recordingPrompt);
    update();
}

void KeyRecorderView::endRecording()
{
    if (!m_recording)
        return;
    m_recording = false;
    m_modifierOnly = false;
    releaseKeyboard();
    if (recordingView() == this)
        recordingView() = nullptr;
    update();
    Q_EMIT recordingEnded();
}

void KeyRecorderView::cancelRecording()
{
    if (!m_recording)
        return;
    endRecording();
    refreshFromSettings();
}

void KeyRecorderView::mousePressEvent(QMouseEvent* event)
{
    startRecording();
    event->accept();
}

void KeyRecorderView::keyPressEvent(QKeyEvent* event)
{
    if (!m_recording) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    if (isModifierKey(event->key())) {
        if (!event->isAutoRepeat())
            m_modifierOnly = true;
        return;
    }
    m_modifierOnly = false;
    if (event->isAutoRepeat())
        return;
    const quint64 modifiers = modifierBits(event->modifiers());
    const std::optional<quint32> keyCode = CarbonKeyMap::carbonKeyCode(event->nativeScanCode());
    if (modifiers == 0 || !keyCode) {
        if (beep)
            beep();
        return;
    }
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
    if (!event->isAutoRepeat() && isModifierKey(event->key()) && m_modifierOnly) {
        m_modifierOnly = false;
        if (beep)
            beep();
    }
}

void KeyRecorderView::focusOutEvent(QFocusEvent* event)
{
    cancelRecording();
    QWidget::focusOutEvent(event);
}

void KeyRecorderView::hideEvent(QHideEvent* event)
{
    cancelRecording();
    QWidget::hideEvent(event);
}

void KeyRecorderView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor border = m_recording ? palette().color(QPalette::Highlight) : palette().color(QPalette::Mid);
    painter.setPen(QPen(border, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

QStringList KeyRecorderView::keycapParts(int keyCode, quint64 modifiers)
{
    QStringList parts;
    if (modifiers & CarbonKeyMap::controlBit)
        parts << QStringLiteral("Ctrl");
    if (modifiers & CarbonKeyMap::optionBit)
        parts << QStringLiteral("Alt");
    if (modifiers & CarbonKeyMap::shiftBit)
        parts << QStringLiteral("Shift");
    if (modifiers & CarbonKeyMap::commandBit)
        parts << QStringLiteral("Super");
    parts << keyName(keyCode);
    return parts;
}

QString KeyRecorderView::describe(int keyCode, quint64 modifiers)
{
    return keycapParts(keyCode, modifiers).join(QLatin1Char('+'));
}

QString KeyRecorderView::keyName(int keyCode)
{
    switch (keyCode) {
    case 36: return QStringLiteral("Enter");
    case 48: return QStringLiteral("Tab");
    case 49: return QStringLiteral("Space");
    case 51: return QStringLiteral("Backspace");
    case 53: return QStringLiteral("Esc");
    default: break;
    }
    const QString fallback = QStringLiteral("key%1").arg(keyCode);
    if (keyCode < 0 || keyCode > 0xFFFF)
        return fallback;
    // Looked up on every call so that a layout change shows at the next rendering.
    const std::optional<QString> characters = KeyboardLayout::shared().characters(quint32(keyCode));
    if (!characters || characters->isEmpty())
        return fallback;
    return characters->toUpper();
}
