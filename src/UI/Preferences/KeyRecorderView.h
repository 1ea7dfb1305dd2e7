#pragma once

#include "Services/ShortcutKeys.h"

#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;

// The shortcut recorder of the preferences window: a bordered box showing one stored global
// shortcut. A click, or Space or Return while it has the focus, starts recording; the next key
// pressed with Ctrl, Alt, Shift or Super is stored at once for the box's binding, unless another
// binding holds that shortcut; any other key is refused with its reason. Escape alone cancels,
// Tab and Shift+Tab cancel and move the focus on. Its static members render a shortcut as key
// caps everywhere a shortcut is shown.
class KeyRecorderView : public QWidget {
    Q_OBJECT
public:
    // The shortcut a recorder edits.
    using Binding = ShortcutKeys::Binding;

    explicit KeyRecorderView(QWidget* parent = nullptr);
    ~KeyRecorderView() override;

    // How a key is written and where a binding's key is stored: see ShortcutKeys.
    static QStringList keycapParts(int keyCode, quint64 modifiers) { return ShortcutKeys::keycapParts(keyCode, modifiers); }
    static bool isModifierKey(int qtKey) { return ShortcutKeys::isModifierKey(qtKey); }
    static QString describe(int keyCode, quint64 modifiers) { return ShortcutKeys::describe(keyCode, modifiers); }
    static int storedKeyCode(Binding binding) { return ShortcutKeys::storedKeyCode(binding); }
    static quint64 storedModifiers(Binding binding) { return ShortcutKeys::storedModifiers(binding); }

    Binding binding() const { return m_binding; }
    // Sets the binding and shows its stored shortcut.
    void setBinding(Binding binding);
    bool isRecording() const { return m_recording; }
    QString text() const;
    // Shows a shortcut in the box.
    void setHotkey(int keyCode, quint64 modifiers);
    // Starts recording, as a click does.
    void startRecording();

    // Sounded for a key that cannot be stored; the desktop's bell unless replaced.
    std::function<void()> beep;

    static const QString recordingPrompt;

Q_SIGNALS:
    // A shortcut was stored in the settings.
    void shortcutStored();
    // The keys pressed are the shortcut of another binding: nothing was stored, recording goes on.
    void shortcutRefused(int keyCode, quint64 modifiers, KeyRecorderView::Binding holder);
    // A key that cannot be a shortcut was pressed (reason says why, in words): nothing was stored,
    // recording goes on.
    void keyRefused(const QString& reason);
    // Recording ended, with or without a stored shortcut.
    void recordingEnded();

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    static QString keyName(int keyCode) { return ShortcutKeys::keyName(keyCode); }
    // Beeps and tells why a key was not stored.
    void refuse(const QString& reason);
    // Ends recording without storing: releases the keyboard and shows the stored shortcut again.
    void cancelRecording();
    void endRecording();
    void refreshFromSettings();

    Binding m_binding = Binding::voice;
    bool m_recording = false;
    // A modifier went down and no other key since: releasing it means only modifiers were pressed.
    bool m_modifierOnly = false;
    QLabel* m_label = nullptr;
};
