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

// The lasting names of the program's three shortcuts, under which a desktop service that keeps
// shortcuts by name holds them, and which a press told from outside names.
namespace HotkeyName {
inline constexpr const char* voice = "voice";
inline constexpr const char* voicePaste = "stop-and-paste";
inline constexpr const char* history = "history";
// Whether text is one of the three.
inline bool isKnown(const QString& name)
{
    return name == QLatin1String(voice) || name == QLatin1String(voicePaste) || name == QLatin1String(history);
}
} // namespace HotkeyName

// A way of holding the shortcuts in every window that the user is asked for first, in plain words.
struct HotkeyConsentOffer {
    QString question; // what the user is asked
    QString acceptLabel; // the button that says yes
    QString withdrawLabel; // the button that takes the yes back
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
    // How it holds the shortcuts, in plain words for the user ("Works in every window, whichever
    // app is in front.").
    virtual QString mechanismDescription() const { return QString(); }

    // registerHotkey for one of the program's shortcuts, by its lasting name (HotkeyName).
    virtual HotkeyRegistrationPtr registerNamedHotkey(const QString& name, HotkeyKey key, HotkeyModifiers modifiers)
    {
        (void)name;
        return registerHotkey(key, modifiers);
    }
    // A press of a named shortcut told from outside the process (the desktop ran the program's
    // shortcut command); false when no live registration has that name.
    virtual bool deliverPress(const QString& name)
    {
        (void)name;
        return false;
    }
    // The consent this registrar can ask for; none when it needs none. Giving or withdrawing it
    // takes effect at the next registration.
    virtual std::optional<HotkeyConsentOffer> consentOffer() const { return std::nullopt; }
    virtual bool hasConsent() const { return false; }
    virtual void setConsent(bool given) { (void)given; }

    static HotkeyRegistrar& shared();
    static void setShared(HotkeyRegistrar* registrar); // nullptr restores the X11 registrar
};
