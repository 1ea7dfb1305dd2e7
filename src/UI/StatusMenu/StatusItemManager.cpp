#include "UI/StatusMenu/StatusItemManager.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFile>
#include <QLoggingCategory>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>
#include <QSystemTrayIcon>

#include "Platform/Notifications.h"
#include "Services/NotificationClickRouter.h"
#include "Platform/UserNotifier.h"

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcStatusItem, "StatusItem")

namespace {

QKeySequence keySequence(const QString& key)
{
    if (key.isEmpty())
        return {};
    return QKeySequence(QStringLiteral("Ctrl+") + key.toUpper());
}

} // namespace

const QString StatusItemManager::noTrayTitle = QStringLiteral("Brinvo has no tray icon");
const QString StatusItemManager::noTrayTag = QStringLiteral("no-tray");
const QString StatusItemManager::noTrayBody = QStringLiteral(
    "This desktop shows no tray, so Brinvo's menu has no icon. Open this notice, or start Brinvo again from the "
    "applications menu or with the brinvo command, to reach its Preferences, where you can also quit Brinvo.");

StatusItemManager::StatusItemManager(ContextProvider context, CommandHandler onCommand, QObject* parent)
    : QObject(parent)
    , m_context(std::move(context))
    , m_onCommand(std::move(onCommand))
    , m_clock(&Clock::shared())
    , m_trayAvailable([] { return QSystemTrayIcon::isSystemTrayAvailable(); })
    , m_notify([](const QString& title, const QString& body, const QVariantMap& userInfo) {
        UserNotifier::notify(title, body, userInfo);
    })
{
}

void StatusItemManager::setNoTrayNotice(Clock& clock, TrayProbe trayAvailable, Notifier notify)
{
    m_clock = &clock;
    m_trayAvailable = std::move(trayAvailable);
    m_notify = std::move(notify);
}

StatusItemManager::~StatusItemManager()
{
    if (qApp)
        qApp->removeEventFilter(this);
    if (m_trayCheck)
        m_trayCheck->cancel();
    if (m_statusItem) {
        m_statusItem->hide();
        delete m_statusItem;
    }
    delete m_menu.data();
}

void StatusItemManager::setup()
{
    if (m_statusItem)
        return;
    // Created even without a tray host: an XEmbed tray that starts later still picks the icon up.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        qCInfo(lcStatusItem, "no system tray is available now; the icon appears once a tray host runs");
    m_statusItem = new QSystemTrayIcon(this);
    m_statusItem->setToolTip(QStringLiteral("Brinvo"));
    connect(m_statusItem, &QSystemTrayIcon::activated, this, &StatusItemManager::handleStatusItemClick);
    qApp->installEventFilter(this);
    updateIcon();
    refreshMenu();
    m_statusItem->show();
    // A tray host that starts with the session may come up a little after us.
    m_trayCheck = m_clock->schedule(trayWaitSeconds, this, [this] {
        if (m_trayAvailable && m_trayAvailable())
            return;
        qCInfo(lcStatusItem, "no tray host runs: the icon shows nowhere");
        // It tells of this run: it goes at the quit.
        if (m_notify)
            m_notify(noTrayTitle, noTrayBody,
                QVariantMap { { QString::fromLatin1(NotificationClickRouter::actionKey),
                                  QString::fromLatin1(NotificationClickRouter::actionPreferences) },
                    { QString::fromLatin1(Notifications::tagKey), noTrayTag },
                    { QString::fromLatin1(Notifications::untilQuitKey), true } });
    });
}

QRect StatusItemManager::statusItemGeometry() const
{
    return m_statusItem ? m_statusItem->geometry() : QRect();
}

void StatusItemManager::updateVoiceActivity(VoiceActivity activity, bool panelVisible)
{
    m_voiceActivity = activity;
    m_voicePanelVisible = panelVisible;
    refreshMenu();
    updateIcon();
}

std::vector<StatusMenuRow> StatusItemManager::currentRows() const
{
    const Context context = m_context ? m_context() : Context {};
    StatusMenuBuilder::Inputs inputs;
    inputs.voiceActivity = m_voiceActivity;
    inputs.voicePanelVisible = m_voicePanelVisible;
    inputs.signedIn = context.signedIn;
    inputs.account = context.account;
    inputs.offersUpdateCheck = context.offersUpdateCheck;
    inputs.historyShortcut = context.historyShortcut;
    return StatusMenuBuilder::buildMenu(inputs);
}

void StatusItemManager::refreshMenu()
{
    // The rows change in place: a menu open on screen stays open and shows the new state.
    if (!m_menu) {
        m_menu = new QMenu();
        m_menu->setToolTipsVisible(true);
    }
    QMenu* menu = m_menu.data();
    const QList<QAction*> oldRows = menu->actions();
    for (const StatusMenuRow& row : currentRows()) {
        if (row.isSeparator) {
            menu->addSeparator();
            continue;
        }
        // Menu texts are shown as they stand: an "&" is not a mnemonic marker.
        QAction* action = menu->addAction(QString(row.title).replace(QLatin1Char('&'), QLatin1String("&&")));
        action->setEnabled(row.enabled);
        if (!row.toolTip.isEmpty())
            action->setToolTip(row.toolTip);
        if (!row.key.isEmpty()) {
            action->setShortcut(keySequence(row.key));
            action->setShortcutVisibleInContextMenu(true);
        }
        if (row.command) {
            const StatusMenuCommand command = *row.command;
            connect(action, &QAction::triggered, this, [this, command] {
                if (m_onCommand)
                    m_onCommand(command);
            });
        }
    }
    // The old rows go after the new ones are in: an open menu emptied for a moment would be
    // unmapped and so closed. Deleted later, as this may run inside the handler of one of them.
    for (QAction* old : oldRows) {
        menu->removeAction(old);
        old->deleteLater();
    }
    // Hosts that export the menu over D-Bus need it set on the icon; a click pops it up as well.
    if (m_statusItem && m_statusItem->contextMenu() != menu)
        m_statusItem->setContextMenu(menu);
}

void StatusItemManager::handleStatusItemClick(QSystemTrayIcon::ActivationReason reason)
{
    // A right click opens the context menu the icon carries.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::MiddleClick)
        showMenu();
}

void StatusItemManager::showMenu()
{
    if (!m_statusItem || !m_menu)
        return;
    const QRect geometry = m_statusItem->geometry();
    const QPoint at = geometry.isEmpty() ? QCursor::pos() : geometry.bottomLeft();
    m_menu->popup(at);
}

QColor StatusItemManager::recordingBadgeColor()
{
    QColor c(255, 59, 48);
    c.setAlphaF(0.65f);
    return c;
}

QColor StatusItemManager::transcribingBadgeColor()
{
    QColor c(255, 149, 0);
    c.setAlphaF(0.85f);
    return c;
}

namespace {

double relativeLuminance(const QColor& color)
{
    const auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
}

double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The mask's shape in one colour.
QImage tinted(const QImage& mask, const QColor& color)
{
    QImage out(mask.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(color);
    QPainter p(&out);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(0, 0, mask);
    return out;
}

constexpr double kOutlineWidth = 1.25;

} // namespace

QColor StatusItemManager::outlineColor(const QColor& labelColor)
{
    // Whichever of white and black stands further from the label colour.
    return contrastRatio(labelColor, Qt::white) >= contrastRatio(labelColor, Qt::black) ? QColor(Qt::white) : QColor(Qt::black);
}

QImage StatusItemManager::makeMenuBarImage(const QString& artworkPath)
{
    if (!QFile::exists(artworkPath))
        return {};
    QSvgRenderer renderer(artworkPath);
    if (!renderer.isValid())
        return {};
    const QSize art = renderer.defaultSize();
    const QSize size(int(std::lround(art.width() * 0.93)), int(std::lround(art.height() * 0.93)));
    if (size.isEmpty())
        return {};
    QImage artwork(size, QImage::Format_ARGB32_Premultiplied);
    artwork.fill(Qt::transparent);
    QPainter p(&artwork);
    renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
    p.end();
    return artwork;
}

QImage StatusItemManager::composedIcon(const std::optional<QColor>& badge, const QColor& labelColor,
    const QString& artworkPath)
{
    const QImage artwork = makeMenuBarImage(artworkPath);
    if (artwork.isNull())
        return {};
    const QSize size = artwork.size();
    const QRectF rect(QPointF(0, 0), QSizeF(size));

    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The tray's panel may be light or dark whatever our palette says: a rim in the opposite
    // colour keeps the glyph readable on both.
    const QColor rimColor = outlineColor(labelColor);
    const QImage rim = tinted(artwork, rimColor);
    constexpr int directions = 16;
    for (int i = 0; i < directions; ++i) {
        const double angle = 2 * M_PI * i / directions;
        painter.drawImage(QPointF(kOutlineWidth * std::cos(angle), kOutlineWidth * std::sin(angle)), rim);
    }
    // The label colour only where the artwork is opaque; a mid tone, too faint against the rim
    // at the glyph's thin antialiased strokes, gives way to the colour opposite the rim.
    const QColor glyphColor = contrastRatio(labelColor, rimColor) >= 7
        ? labelColor
        : (rimColor == QColor(Qt::white) ? QColor(Qt::black) : QColor(Qt::white));
    painter.drawImage(QPointF(0, 0), tinted(artwork, glyphColor));
    if (badge) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(*badge);
        // The lower-left corner, one point in from each edge.
        painter.drawEllipse(QRectF(rect.left() + 1, rect.bottom() - 1 - 6, 6, 6));
    }
    painter.end();
    return image;
}

void StatusItemManager::updateIcon()
{
    if (!m_statusItem)
        return;
    std::optional<QColor> badge;
    if (m_voiceActivity == VoiceActivity::recording)
        badge = recordingBadgeColor();
    else if (m_voiceActivity == VoiceActivity::transcribing)
        badge = transcribingBadgeColor();
    const QImage image = composedIcon(badge, QApplication::palette().color(QPalette::WindowText));
    if (image.isNull()) {
        qCWarning(lcStatusItem, "the tray artwork is missing");
        m_statusItem->setIcon(QIcon());
        return;
    }
    m_statusItem->setIcon(QIcon(QPixmap::fromImage(image)));
}

bool StatusItemManager::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        updateIcon();
    return QObject::eventFilter(watched, event);
}
