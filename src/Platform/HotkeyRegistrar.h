#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>

// Modifier keys of a global shortcut.
struct HotkeyModifiers {
    bool command = false; // Super
    bool option = false;  // Alt
    bool control = false;
    bool shift = false;

    friend bool operator==(const HotkeyModifiers&, const HotkeyModifiers&) = default;
};

// A key the registrar knows, named by its stored (Carbon virtual) key code.
struct HotkeyKey {
    quint32 carbonKeyCode = 0;
    friend bool operator==(const HotkeyKey&, const HotkeyKey&) = default;
};

// One live global shortcut; destroying it withdraws the grab.
class HotkeyRegistration {
public:
    virtual ~HotkeyRegistration() = default;
    // Called on the main thread on every key-down of the combination.
    void setKeyDownHandler(std::function<void()> handler) { m_keyDown = std::move(handler); }

protected:
    void fireKeyDown()
    {
        if (auto handler = m_keyDown)
            handler();
    }

private:
    std::function<void()> m_keyDown;
};
using HotkeyRegistrationPtr = std::unique_ptr<HotkeyRegistration>;

// Where a registered shortcut acts.
enum class HotkeyScope {
    everywhere, // whatever window has the keyboard
    x11WindowsOnly, // only while an X11 window has the keyboard (an X grab in a Wayland session)
};

// System-wide keyboard shortcuts.
class HotkeyRegistrar {
public:
    virtual ~HotkeyRegistrar() = default;

    // The key for a stored key code; none for a code the registrar does not know.
    virtual std::optional<HotkeyKey> key(quint32 carbonKeyCode) const = 0;
    // Registers key + modifiers; null when the system refuses the combination (another program
    // holds it) or no display is available.
    virtual HotkeyRegistrationPtr registerHotkey(HotkeyKey key, HotkeyModifiers modifiers) = 0;
    // False when there is no display to register on: then a refusal is not another program's.
    virtual bool hasDisplay() const { return true; }
    // Where the shortcuts it registers act.
    virtual HotkeyScope scope() const { return HotkeyScope::everywhere; }
    // How it holds the shortcuts, in plain words for the user ("Held by the X server for every
    // window.").
    virtual QString mechanismDescription() const { return QString(); }

    static HotkeyRegistrar& shared();
    static void setShared(HotkeyRegistrar* registrar); // nullptr restores the X11 registrar
};
