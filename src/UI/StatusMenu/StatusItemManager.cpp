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

StatusItemManager::StatusItemManager(ContextProvider context, CommandHandler onCommand, QObject* parent)
    : QObject(parent)
    , m_context(std::move(context))
    , m_onCommand(std::move(onCommand))
{
}

StatusItemManager::~StatusItemManager()
{
    if (qApp)
        qApp->removeEventFilter(this);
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
    connect(m_statusItem, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::MiddleClick)
            showMenu();
    });
    qApp->installEventFilter(this);
    updateIcon();
    refreshMenu();
    m_statusItem->show();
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
    return StatusMenuBuilder::buildRows(inputs);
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

QImage StatusItemManager::composedIcon(const std::optional<QColor>& badge, const QColor& labelColor,
    const QString& artworkPath)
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

    const QRectF rect(QPointF(0, 0), QSizeF(size));
    QImage artwork(size, QImage::Format_ARGB32_Premultiplied);
    artwork.fill(Qt::transparent);
    {
        QPainter p(&artwork);
        renderer.render(&p, rect);
    }

    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect, labelColor);
    // Keep the label colour only where the artwork is opaque.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawImage(rect, artwork);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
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
