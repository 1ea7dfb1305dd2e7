#pragma once

#include "Foundation/Clock.h"
#include "UI/StatusMenu/StatusMenuBuilder.h"

#include <QColor>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

// Owns the tray icon, its badge and the status menu. The menu's rows are rebuilt on every change,
// in place, so that a menu open on screen stays open; it is shown on each click of the icon.
class StatusItemManager : public QObject {
    Q_OBJECT
public:
    using VoiceActivity = ::VoiceActivity;

    // The parts of the menu's state that live outside the manager (account, shortcut, updater).
    struct Context {
        bool signedIn = false;
        std::optional<StatusMenuBuilder::Account> account;
        bool offersUpdateCheck = false;
        QString historyShortcut;
    };
    using ContextProvider = std::function<Context()>;
    using CommandHandler = std::function<void(StatusMenuCommand)>;

    StatusItemManager(ContextProvider context, CommandHandler onCommand, QObject* parent = nullptr);
    ~StatusItemManager() override; // removes the icon from the tray

    // Creates the icon and the first menu.
    void setup();

    // Without a tray host the icon shows nowhere: trayWaitSeconds after setup(), when still no
    // host runs, the user is told once how to reach the program, in a notice that opens the
    // preferences and goes at the quit. The tray probe and the notifier are replaceable for tests;
    // call before setup().
    using TrayProbe = std::function<bool()>;
    using Notifier = std::function<void(const QString& title, const QString& body, const QVariantMap& userInfo)>;
    void setNoTrayNotice(Clock& clock, TrayProbe trayAvailable, Notifier notify);
    static constexpr double trayWaitSeconds = 5;
    static const QString noTrayTitle;
    static const QString noTrayTag;
    static const QString noTrayBody;

    // The tray icon, or nothing before setup(); popovers anchor to it.
    QSystemTrayIcon* statusButton() const { return m_statusItem; }
    // Where the icon is on screen; empty when the tray host does not say (StatusNotifierItem).
    QRect statusItemGeometry() const;

    void updateVoiceActivity(VoiceActivity activity, bool panelVisible);
    void refreshMenu();
    void showMenu();

    VoiceActivity voiceActivity() const { return m_voiceActivity; }
    bool voicePanelVisible() const { return m_voicePanelVisible; }
    QMenu* menu() const { return m_menu; }
    std::vector<StatusMenuRow> currentRows() const;

    // The artwork at 0.93 of its size, each side rounded to the nearest pixel; null when it is
    // missing.
    static QImage makeMenuBarImage(const QString& artworkPath = QStringLiteral(":/MenuBarIcon.svg"));
    // The icon at 0.93 of the artwork's size in the label colour (black or white for a mid tone
    // under 7:1 against the rim) inside a rim of outlineColor(),
    // with a 6-point dot in the badge colour at the lower-left corner (inset by one point). Null
    // when the artwork is missing.
    static QImage composedIcon(const std::optional<QColor>& badge, const QColor& labelColor,
        const QString& artworkPath = QStringLiteral(":/MenuBarIcon.svg"));
    // White or black, whichever contrasts more with the label colour.
    static QColor outlineColor(const QColor& labelColor);
    static QColor recordingBadgeColor();
    static QColor transcribingBadgeColor();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A left or middle click on the icon pops the menu up.
    void handleStatusItemClick(QSystemTrayIcon::ActivationReason reason);
    void updateIcon();

    ContextProvider m_context;
    CommandHandler m_onCommand;
    Clock* m_clock;
    TrayProbe m_trayAvailable;
    Notifier m_notify;
    Timer m_trayCheck;
    QSystemTrayIcon* m_statusItem = nullptr;
    QPointer<QMenu> m_menu;
    VoiceActivity m_voiceActivity = VoiceActivity::idle;
    bool m_voicePanelVisible = false;
};
