#pragma once

#include "Platform/HotkeyRegistrar.h"

#include <QLoggingCategory>

#include <functional>

// Why a stored shortcut holds no grab.
enum class HotkeyFailure {
    none, // registered and live
    notRegistered, // not registered yet, or withdrawn
    unknownKey, // its key cannot be grabbed on this keyboard
    noDisplay, // there is no X11 display to grab on
    heldElsewhere, // another program holds the combination
    voiceKeyUnknown, // stop-and-paste only: not renewed because the voice key cannot be grabbed
};

// What the user is told of a shortcut without a grab; empty for none.
QString hotkeyFailureText(HotkeyFailure failure);

// The history shortcut, from "hotkeyKeyCode" and "hotkeyModifiers". Also holds the steps every
// global shortcut registration shares.
class HotkeyManager {
public:
    explicit HotkeyManager(HotkeyRegistrar& registrar = HotkeyRegistrar::shared());

    // What a press does, read at the moment of the press.
    std::function<void()> keyDownHandler;
    // The live registration; null while unregistered.
    HotkeyRegistrationPtr hotKey;
    // Why hotKey is null after the last registration.
    HotkeyFailure failure = HotkeyFailure::notRegistered;

    void registerPrimary();
    // unregister(), then registerPrimary().
    void reregister();
    void unregister();

    // The modifier set of a stored modifier integer; bits other than the four modifiers are ignored.
    static HotkeyModifiers modifiers(quint64 stored);

    // Looks the stored key code up and registers it with onKeyDown. A code the registrar does not
    // know is logged (unknownKeyFormat with %1 = the code) and yields null; a combination another
    // program holds is logged with its key caps, told to the user once per launch in a notification
    // that opens the Hotkey preferences, and yields null. *failure tells which, when given.
    // name is the shortcut's lasting name (HotkeyName); its notification replaces an earlier one of
    // the same shortcut, and goes once the shortcut registers.
    static HotkeyRegistrationPtr registerStored(HotkeyRegistrar& registrar, int keyCode, quint64 modifiers,
        const QLoggingCategory& category, const char* unknownKeyFormat, const char* name,
        std::function<void()> onKeyDown, HotkeyFailure* failure = nullptr);

    // Forgets which held shortcuts were told, as at a new launch.
    static void resetHeldShortcutNotices();

private:
    HotkeyRegistrar& m_registrar;
};
