#pragma once

#include "Platform/HotkeyRegistrar.h"

#include <QString>
#include <QStringList>

#include <map>

typedef struct _GSettings GSettings;
typedef struct _GSettingsBackend GSettingsBackend;

// Global shortcuts as GNOME custom keybindings (the media-keys settings' custom-keybindings), set
// only with the user's consent: GNOME takes the keys whatever window has the keyboard and runs
// the program's command for the shortcut, which tells the running copy (deliverPress). Each
// shortcut is one entry named "Brinvo: ..." as Settings -> Keyboard shows it; registering again
// with other keys rewrites its entry, and withdrawing the consent removes the entries. Without
// the consent the shortcuts go to the fallback registrar. Settings are read and written in
// process through GSettings: reads come from dconf's local database, writes go to dconf's service
// over D-Bus without waiting for it, in the order made.
class GnomeKeybindingRegistrar final : public HotkeyRegistrar {
public:
    // command: the program and the arguments before the shortcut's name ("--shortcut").
    // settings: where GNOME's settings are kept; null for the desktop's own (dconf).
    GnomeKeybindingRegistrar(HotkeyRegistrar& fallback, QStringList command, GSettingsBackend* settings = nullptr);
    ~GnomeKeybindingRegistrar() override;
    GnomeKeybindingRegistrar(const GnomeKeybindingRegistrar&) = delete;
    GnomeKeybindingRegistrar& operator=(const GnomeKeybindingRegistrar&) = delete;

    // Whether the desktop keeps custom keybindings (its settings schema is installed).
    static bool available();

    std::optional<HotkeyKey> key(quint32 carbonKeyCode) const override;
    HotkeyRegistrationPtr registerHotkey(HotkeyKey key, HotkeyModifiers modifiers) override;
    HotkeyRegistrationPtr registerNamedHotkey(const QString& name, HotkeyKey key, HotkeyModifiers modifiers) override;
    bool hasDisplay() const override;
    HotkeyScope scope() const override;
    QString mechanismDescription() const override;
    bool deliverPress(const QString& name) override;
    std::optional<HotkeyConsentOffer> consentOffer() const override;
    bool hasConsent() const override { return m_consent; }
    void setConsent(bool given) override;

    // GNOME's name for a combination ("<Control><Alt>space"); empty for a key without a keysym.
    static QString accelerator(HotkeyKey key, HotkeyModifiers modifiers);
    // The settings path of a shortcut's entry.
    static QString entryPath(const QString& name);
    // What Settings -> Keyboard lists the shortcut as.
    static QString entryTitle(const QString& name);

private:
    class Registration;
    friend class Registration;
    QStringList entryList() const;
    bool writeEntryList(const QStringList& paths) const;
    bool writeEntry(const QString& name, const QString& accelerator) const;
    // The settings of a shortcut's entry; owned by the caller.
    GSettings* entrySettings(const QString& name) const;

    HotkeyRegistrar& m_fallback;
    QStringList m_command;
    GSettingsBackend* m_backend = nullptr;
    GSettings* m_list = nullptr; // the media-keys settings, which hold the list of custom entries
    bool m_consent = false;
    std::map<QString, Registration*> m_live; // by shortcut name
};
