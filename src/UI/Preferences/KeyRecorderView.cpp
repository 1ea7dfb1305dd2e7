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
    setFocusPolicy(Qt::StrongFocus);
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

bool KeyRecorderView::event(QEvent* event)
{
    // While recording, every key is the shortcut's: none is taken first by a window's own
    // shortcut (Escape closing it).
    if (m_recording && event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    // While recording, Tab and Shift+Tab come to keyPressEvent instead of moving the focus first.
    if (m_recording && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QWidget::event(event);
}

void KeyRecorderView::refuse(const QString& reason)
{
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
        if (starts && modifierBits(event->modifiers()) == 0 && !event->isAutoRepeat()) {
            event->accept();
            startRecording();
            return;
        }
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
    // Escape alone, Tab and Shift+Tab leave the box as they leave any other control.
    if (modifiers == 0 && event->key() == Qt::Key_Escape) {
        cancelRecording();
        return;
    }
    const bool backTab = event->key() == Qt::Key_Backtab && modifiers == CarbonKeyMap::shiftBit;
    if ((event->key() == Qt::Key_Tab && (modifiers == 0 || modifiers == CarbonKeyMap::shiftBit)) || backTab) {
        cancelRecording();
        focusNextPrevChild(!backTab && modifiers == 0);
        return;
    }
    const std::optional<quint32> keyCode = CarbonKeyMap::carbonKeyCode(event->nativeScanCode());
    if (!keyCode) {
        const QString name = QKeySequence(event->key()).toString(QKeySequence::NativeText);
        refuse((name.isEmpty() ? QStringLiteral("This key") : name)
            + QStringLiteral(" cannot be part of a global shortcut. Type another shortcut."));
        return;
    }
    if (modifiers == 0) {
        if (event->modifiers() & Qt::GroupSwitchModifier)
            refuse(QStringLiteral("AltGr does not make a shortcut: hold Ctrl, Alt, Shift or Super with the key."));
        else
            refuse(QStringLiteral("Add Ctrl, Alt, Shift or Super to %1 to make a shortcut.").arg(keyName(int(*keyCode))));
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
        refuse(QStringLiteral("Hold Ctrl, Alt, Shift or Super and press another key with it."));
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

namespace {
// Keys named by their position, whatever the layout: the labels their key caps carry.
QString positionLabel(int keyCode)
{
    switch (keyCode) {
    case 0x24: return QStringLiteral("Enter");
    case 0x30: return QStringLiteral("Tab");
    case 0x31: return QStringLiteral("Space");
    case 0x33: return QStringLiteral("Backspace");
    case 0x35: return QStringLiteral("Esc");
    case 0x7A: return QStringLiteral("F1");
    case 0x78: return QStringLiteral("F2");
    case 0x63: return QStringLiteral("F3");
    case 0x76: return QStringLiteral("F4");
    case 0x60: return QStringLiteral("F5");
    case 0x61: return QStringLiteral("F6");
    case 0x62: return QStringLiteral("F7");
    case 0x64: return QStringLiteral("F8");
    case 0x65: return QStringLiteral("F9");
    case 0x6D: return QStringLiteral("F10");
    case 0x67: return QStringLiteral("F11");
    case 0x6F: return QStringLiteral("F12");
    case 0x69: return QStringLiteral("F13"); // its keysym is XF86Tools on current layouts
    case 0x6B: return QStringLiteral("F14");
    case 0x71: return QStringLiteral("F15");
    case 0x6A: return QStringLiteral("F16");
    case 0x40: return QStringLiteral("F17");
    case 0x4F: return QStringLiteral("F18");
    case 0x50: return QStringLiteral("F19");
    case 0x5A: return QStringLiteral("F20");
    case 0x52: return QStringLiteral("Num 0");
    case 0x53: return QStringLiteral("Num 1");
    case 0x54: return QStringLiteral("Num 2");
    case 0x55: return QStringLiteral("Num 3");
    case 0x56: return QStringLiteral("Num 4");
    case 0x57: return QStringLiteral("Num 5");
    case 0x58: return QStringLiteral("Num 6");
    case 0x59: return QStringLiteral("Num 7");
    case 0x5B: return QStringLiteral("Num 8");
    case 0x5C: return QStringLiteral("Num 9");
    case 0x41: return QStringLiteral("Num .");
    case 0x43: return QStringLiteral("Num *");
    case 0x45: return QStringLiteral("Num +");
    case 0x4B: return QStringLiteral("Num /");
    case 0x4E: return QStringLiteral("Num -");
    case 0x51: return QStringLiteral("Num =");
    case 0x5F: return QStringLiteral("Num ,");
    case 0x4C: return QStringLiteral("Num Enter");
    case 0x47: return QStringLiteral("Num Lock");
    default: return QString();
    }
}

// A keysym's name as key caps print it: "Prior" is "Page Up", "XF86AudioMute" is "Mute".
QString readableKeysymName(const QString& name)
{
    static const QHash<QString, QString> names = {
        { QStringLiteral("Prior"), QStringLiteral("Page Up") },
        { QStringLiteral("Next"), QStringLiteral("Page Down") },
        { QStringLiteral("Scroll_Lock"), QStringLiteral("Scroll Lock") },
        { QStringLiteral("XF86AudioMute"), QStringLiteral("Mute") },
        { QStringLiteral("XF86AudioLowerVolume"), QStringLiteral("Volume Down") },
        { QStringLiteral("XF86AudioRaiseVolume"), QStringLiteral("Volume Up") },
        { QStringLiteral("Henkan_Mode"), QStringLiteral("Henkan") },
        { QStringLiteral("Hiragana_Katakana"), QStringLiteral("Kana") },
    };
    if (const auto it = names.constFind(name); it != names.constEnd())
        return *it;
    QString readable = name;
    if (readable.startsWith(QLatin1String("XF86")))
        readable.remove(0, 4);
    if (readable.startsWith(QLatin1String("KP_")))
        readable.replace(0, 3, QStringLiteral("Num "));
    return readable.replace(QLatin1Char('_'), QLatin1Char(' '));
}
// A letter as its key cap prints it, one character for one: "ß" stays, where a string's upper
// case would make it "SS".
QString keyCapText(const QString& characters)
{
    QString text;
    for (const char32_t c : characters.toUcs4()) {
        const char32_t upper = QChar::toUpper(c);
        text += QString::fromUcs4(&upper, 1);
    }
    return text;
}
} // namespace

QString KeyRecorderView::keyName(int keyCode)
{
    if (const QString label = positionLabel(keyCode); !label.isEmpty())
        return label;
    const QString fallback = QStringLiteral("key%1").arg(keyCode);
    if (keyCode < 0 || keyCode > 0xFFFF)
        return fallback;
    // Looked up on every call so that a layout change shows at the next rendering.
    KeyboardLayout& layout = KeyboardLayout::shared();
    if (const std::optional<QString> characters = layout.characters(quint32(keyCode)); characters && !characters->isEmpty())
        return keyCapText(*characters);
    if (const std::optional<QString> name = layout.keysymName(quint32(keyCode)); name && !name->isEmpty())
        return readableKeysymName(*name);
    return fallback;
}
