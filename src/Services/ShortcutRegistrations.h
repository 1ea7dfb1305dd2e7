#pragma once

#include "Services/HotkeyManager.h"
#include "Services/ShortcutKeys.h"

#include <QObject>

// The three global shortcuts: voice, stop-and-paste (held here) and history (through its manager).
// The application delegate sets the handlers and calls registerAll() at launch; the shortcuts are
// registered again on every hotkey-change notification.
class ShortcutRegistrations {
public:
    explicit ShortcutRegistrations(HotkeyRegistrar& registrar = HotkeyRegistrar::shared());
    ~ShortcutRegistrations();

    std::function<void()> onVoice;
    std::function<void()> onStopAndPaste;
    std::function<void()> onToggleHistory;

    HotkeyRegistrationPtr voiceHotKey;
    HotkeyRegistrationPtr voiceStopPasteHotKey;
    HotkeyManager historyHotkeyManager;

    // Voice, then (when the voice key is known) stop-and-paste.
    void registerVoiceHotkey();
    void registerVoiceStopPasteHotkey();
    void registerHistoryHotkey();
    // registerVoiceHotkey(), then registerHistoryHotkey().
    void registerAll();
    // Registers again the shortcuts that hold no grab (another program may have let one go); live
    // ones keep theirs.
    void retryInactive();
    // Registers all three again on every hotkey-change notification.
    void observeChanges();
    // A press of the named shortcut (HotkeyName) that the desktop told by running the shortcut's
    // command: through the registrar where it holds that shortcut, else straight to its handler, as
    // the desktop holding the key itself (which refuses our own grab of it) is what ran the command.
    // False for a name without a handler.
    bool deliverPress(const QString& name);
    // Termination: drops every registration.
    void unregisterAll();

    // Whether the binding's shortcut holds a live grab after the last registration (false when the
    // system refused it, its key is unknown, or it is not registered).
    bool isLive(ShortcutKeys::Binding binding) const;
    // Why the binding holds no live grab; none when it does.
    HotkeyFailure failure(ShortcutKeys::Binding binding) const;
    // The key caps of the binding's shortcut ("Ctrl+Alt+Space") when the registrations that registered
    // last hold it live; none when they do not. While no registrations exist, the stored shortcut.
    static std::optional<QString> liveShortcutText(ShortcutKeys::Binding binding);

private:
    HotkeyRegistrar& m_registrar;
    QObject m_observerOwner;
    HotkeyFailure m_voiceFailure = HotkeyFailure::notRegistered;
    HotkeyFailure m_voicePasteFailure = HotkeyFailure::notRegistered;
};
