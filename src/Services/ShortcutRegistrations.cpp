/*
 * Holds the registrations of the voice, stop-and-paste and history shortcuts and routes each press
 * to the matching handler callback. Voice and stop-and-paste are held here as registration
 * pointers, each with its own failure code. History goes through its manager, which keeps its own
 * grab and failure. Each register call records this object in a file-wide pointer, which the
 * static liveShortcutText reads and the destructor clears. A binding is live when its registration
 * pointer is non-null, and failure() reports a reason only for a binding that is not live.
 */
#include "Services/ShortcutRegistrations.h"

#include "Foundation/NotificationCenter.h"
#include "Utilities/Settings.h"

Q_LOGGING_CATEGORY(lcShortcutsDelegate, "AppDelegate")

ShortcutRegistrations::ShortcutRegistrations(HotkeyRegistrar& registrar)
    : historyHotkeyManager(registrar)
    , m_registrar(registrar)
{
}

namespace {
// Read by the static liveShortcutText. The destructor clears it only while it still points at the
// object being destroyed, so a newer registrations object stays recorded.
const ShortcutRegistrations* s_current = nullptr; // the registrations that registered last
}

ShortcutRegistrations::~ShortcutRegistrations()
{
    if (s_current == this)
        s_current = nullptr;
}

// With no registrations recorded, the stored shortcut is described even though nothing is grabbed.
// With one recorded, that binding must be live. Either way the text comes from the stored
// settings, not from the live registration.
std::optional<QString> ShortcutRegistrations::liveShortcutText(ShortcutKeys::Binding binding)
{
    if (s_current && !s_current->isLive(binding))
        return std::nullopt;
    return ShortcutKeys::describe(ShortcutKeys::storedKeyCode(binding), ShortcutKeys::storedModifiers(binding));
}

void ShortcutRegistrations::registerVoiceHotkey()
{
    s_current = this;
    // The old registration is released before the new one is requested, not when the new one is
    // assigned.
    voiceHotKey.reset();
    const Settings& settings = Settings::shared();
    voiceHotKey = HotkeyManager::registerStored(m_registrar, settings.voiceHotkeyKeyCode(),
        settings.voiceHotkeyModifiers(), lcShortcutsDelegate(), "unknown voice hotkey carbon key code %1",
        HotkeyName::voice, [this] {
            // The handler is read at press time, so a handler set after registration still runs,
            // and an empty one does nothing.
            if (auto handler = onVoice)
                handler();
        },
        &m_voiceFailure);
    // When the voice key is unknown, stop-and-paste is not registered again. If it holds no
    // registration, its failure becomes voiceKeyUnknown so failure() can say why. An existing
    // registration keeps its grab.
    if (m_voiceFailure == HotkeyFailure::unknownKey) {
        // The stop-and-paste registration is not renewed.
        if (!voiceStopPasteHotKey)
            m_voicePasteFailure = HotkeyFailure::voiceKeyUnknown;
        return;
    }
    registerVoiceStopPasteHotkey();
}

void ShortcutRegistrations::registerVoiceStopPasteHotkey()
{
    s_current = this;
    voiceStopPasteHotKey.reset();
    const Settings& settings = Settings::shared();
    voiceStopPasteHotKey = HotkeyManager::registerStored(m_registrar, settings.voicePasteHotkeyKeyCode(),
        settings.voicePasteHotkeyModifiers(), lcShortcutsDelegate(), "unknown voice-paste hotkey carbon key code %1",
        HotkeyName::voicePaste, [this] {
            if (auto handler = onStopAndPaste)
                handler();
        },
        &m_voicePasteFailure);
}

void ShortcutRegistrations::registerHistoryHotkey()
{
    s_current = this;
    // The handler is set before reregister so that a press on the new grab reaches
    // onToggleHistory.
    historyHotkeyManager.keyDownHandler = [this] {
        if (auto handler = onToggleHistory)
            handler();
    };
    historyHotkeyManager.reregister();
}

void ShortcutRegistrations::registerAll()
{
    registerVoiceHotkey();
    registerHistoryHotkey();
}

void ShortcutRegistrations::retryInactive()
{
    using B = ShortcutKeys::Binding;
    // Registering voice again also registers stop-and-paste again, so stop-and-paste is retried on
    // its own only while voice is live. Example: voice live, paste refused and history refused
    // gives registerVoiceStopPasteHotkey() then registerHistoryHotkey().
    if (!isLive(B::voice))
        registerVoiceHotkey(); // stop-and-paste follows it
    else if (!isLive(B::voicePaste))
        registerVoiceStopPasteHotkey();
    if (!isLive(B::history))
        registerHistoryHotkey();
}

void ShortcutRegistrations::observeChanges()
{
    // The observer's owner is a member QObject, whose lifetime is this object's.
    NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange),
        &m_observerOwner, [this](const QVariantMap&) { registerAll(); });
}

bool ShortcutRegistrations::deliverPress(const QString& name)
{
    // The registrar gets the first chance. Only a name it does not take falls back to the handler
    // chosen by name. An unknown name or an empty handler gives false.
    if (m_registrar.deliverPress(name))
        return true;
    const std::function<void()> handler = name == QLatin1String(HotkeyName::voice) ? onVoice
        : name == QLatin1String(HotkeyName::voicePaste)                          ? onStopAndPaste
        : name == QLatin1String(HotkeyName::history)                             ? onToggleHistory
                                                                                 : std::function<void()>();
    if (!handler)
        return false;
    handler();
    return true;
}

void ShortcutRegistrations::unregisterAll()
{
    voiceHotKey.reset();
    voiceStopPasteHotKey.reset();
    // Both codes go back to notRegistered so failure() does not report a refusal from before
    // termination. History's failure is left to its manager.
    m_voiceFailure = m_voicePasteFailure = HotkeyFailure::notRegistered;
    historyHotkeyManager.unregister();
}

HotkeyFailure ShortcutRegistrations::failure(ShortcutKeys::Binding binding) const
{
    // A live binding reports none, whatever failure value was stored last.
    if (isLive(binding))
        return HotkeyFailure::none;
    switch (binding) {
    case ShortcutKeys::Binding::voice: return m_voiceFailure;
    case ShortcutKeys::Binding::voicePaste: return m_voicePasteFailure;
    case ShortcutKeys::Binding::history: return historyHotkeyManager.failure;
    }
    // Reached only for a value outside the three enumerators.
    return HotkeyFailure::notRegistered;
}

bool ShortcutRegistrations::isLive(ShortcutKeys::Binding binding) const
{
    switch (binding) {
    case ShortcutKeys::Binding::voice: return voiceHotKey != nullptr;
    case ShortcutKeys::Binding::voicePaste: return voiceStopPasteHotKey != nullptr;
    case ShortcutKeys::Binding::history: return historyHotkeyManager.hotKey != nullptr;
    }
    return false;
}
