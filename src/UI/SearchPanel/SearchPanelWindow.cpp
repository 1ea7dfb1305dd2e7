/*
 * Builds the panel's frameless, always-on-top window. It places the window along the bottom of the
 * opening area, fades it in and out with one opacity animation, and paints its rounded-top
 * background from a cached image. actionForKey maps a key and its modifiers to a PanelKeyAction,
 * and handleKey runs that action through the Actions callbacks or the search field. Both the event
 * filter on the panel's widgets and keyPressEvent route keys into handleKey. Without a compositor
 * the window is cut to its shape by a mask instead of being translucent.
 */
#include "UI/SearchPanel/SearchPanelWindow.h"

#include "Platform/X11/X11Connection.h"
#include "UI/FloatingWindows.h"
#include "UI/ScreenPlacement.h"
#include "UI/Preferences/KeyRecorderView.h"
#include "UI/SearchPanel/TranscriptCard.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>

namespace {

constexpr int kCornerRadius = 12;

// Physical keys of the edit combinations, by X keycode (evdev positions) or, without X, by Qt key.
enum class EditKey { none, a, z, x, c, v };

// A nonzero native keycode decides alone: one not listed gives none, without trying the Qt key.
// Only a zero keycode falls through to the Qt key switch.
EditKey editKey(const QKeyEvent& event)
{
    switch (event.nativeScanCode()) {
    case 0:
        break;
    case 38:
        return EditKey::a;
    case 52:
        return EditKey::z;
    case 53:
        return EditKey::x;
    case 54:
        return EditKey::c;
    case 55:
        return EditKey::v;
    default:
        return EditKey::none;
    }
    switch (event.key()) {
    case Qt::Key_A:
        return EditKey::a;
    case Qt::Key_Z:
        return EditKey::z;
    case Qt::Key_X:
        return EditKey::x;
    case Qt::Key_C:
        return EditKey::c;
    case Qt::Key_V:
        return EditKey::v;
    default:
        return EditKey::none;
    }
}

// Whether a compositing manager runs on the default screen; true without X.
bool hasCompositor()
{
    return !X11Connection::connection() || X11Connection::hasCompositingManager();
}

// The outline runs from the bottom-left corner up, round the two top arcs of radius kCornerRadius
// and down the right side; closeSubpath supplies the straight bottom edge.
QPainterPath panelShape(const QRectF& rect)
{
    // Rounded top corners only.
    QPainterPath path;
    path.moveTo(rect.left(), rect.bottom());
    path.lineTo(rect.left(), rect.top() + kCornerRadius);
    path.arcTo(QRectF(rect.left(), rect.top(), 2 * kCornerRadius, 2 * kCornerRadius), 180, -90);
    path.lineTo(rect.right() - kCornerRadius, rect.top());
    path.arcTo(QRectF(rect.right() - 2 * kCornerRadius, rect.top(), 2 * kCornerRadius, 2 * kCornerRadius), 90, -90);
    path.lineTo(rect.right(), rect.bottom());
    path.closeSubpath();
    return path;
}

// A fixed dark palette that does not follow the desktop theme; disabled text and button text are
// dimmed to a mid grey.
QPalette darkPalette()
{
    QPalette palette;
    const QColor window(20, 20, 20);
    const QColor text(Qt::white);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, QColor(30, 30, 30));
    palette.setColor(QPalette::AlternateBase, QColor(40, 40, 40));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(58, 58, 60));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, QColor(44, 44, 46));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, SearchPanelPalette::tertiaryText());
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::HighlightedText, text);
    palette.setColor(QPalette::Link, QColor(64, 156, 255));
    palette.setColor(QPalette::Mid, QColor(70, 70, 72));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    return palette;
}

} // namespace

// The fade animates the window's own windowOpacity property. The compositor check is made once:
// with one, the background stays translucent for paintEvent; without, updateMask cuts the window
// to its shape. The width given here holds only until positionAtBottomCenter applies the area's
// width.
SearchPanelWindow::SearchPanelWindow(int width)
    : QWidget(nullptr, FloatingWindows::kind() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_fade(new QPropertyAnimation(this, "windowOpacity", this))
    , m_composited(hasCompositor())
{
    setWindowTitle(QStringLiteral("Transcript History"));
    FloatingWindows::checkMappedPlace(this);
    setObjectName(QStringLiteral("SearchPanelWindow"));
    setPalette(darkPalette());
    setAutoFillBackground(false);
    if (m_composited)
        setAttribute(Qt::WA_TranslucentBackground);
    resize(width, panelHeight);
}

void SearchPanelWindow::positionAtBottomCenter()
{
    const QRect area = ScreenPlacement::openingArea();
    if (area.isEmpty())
        return;
    // QRect's bottom() is inclusive, hence the +1: for an area from y 0 with height 1080, bottom()
    // is 1079, so the panel's top is 1080 - 310 = 770 and its last row is 1079.
    setGeometry(area.left(), area.bottom() + 1 - panelHeight, area.width(), panelHeight);
}

void SearchPanelWindow::applyDesktopHints()
{
    if (X11Connection::connection())
        X11Connection::setPanelDesktopHints(quint32(winId()));
}

void SearchPanelWindow::showWithAnimation()
{
    // Disconnecting the finished handler also drops a pending hide's completion, which then never
    // runs.
    m_fade->stop();
    disconnect(m_fadeDone);
    m_hiding = false;
    positionAtBottomCenter();
    FloatingWindows::prepareToShow(this);
    applyDesktopHints();
    // Opacity is zero before show(), so the window appears transparent and the fade raises it over
    // 0.44 s, that is 440 ms.
    setWindowOpacity(0);
    show();
    raise();
    FloatingWindows::activate(this);
    m_fade->setDuration(int(showDuration * 1000));
    m_fade->setEasingCurve(QEasingCurve::OutCubic);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->start();
}

void SearchPanelWindow::hideWithAnimation(std::function<void()> completion)
{
    m_fade->stop();
    disconnect(m_fadeDone);
    m_hiding = true;
    m_fade->setDuration(int(hideDuration * 1000));
    m_fade->setEasingCurve(QEasingCurve::InCubic);
    // Starting from the current opacity lets a hide begun during the fade-in continue from where
    // that fade stood, with no jump to full opacity.
    m_fade->setStartValue(windowOpacity());
    m_fade->setEndValue(0.0);
    m_fadeDone = connect(m_fade, &QPropertyAnimation::finished, this, [this, completion = std::move(completion)] {
        // The handler disconnects itself so it runs once. The window is hidden before its opacity
        // goes back to 1, and the completion runs last, once the window is off the screen.
        disconnect(m_fadeDone);
        m_hiding = false;
        hide();
        setWindowOpacity(1);
        if (completion)
            completion();
    });
    m_fade->start();
}

void SearchPanelWindow::orderOut()
{
    // The end of a hide without the fade; a pending hide's completion is dropped and never runs.
    m_fade->stop();
    disconnect(m_fadeDone);
    m_hiding = false;
    hide();
    setWindowOpacity(1);
}

PanelKeyAction SearchPanelWindow::actionForKey(const QKeyEvent& event, bool searchFieldFocused)
{
    const Qt::KeyboardModifiers mods = event.modifiers()
        & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::KeypadModifier);
    const EditKey edit = editKey(event);
    const bool plainCtrl = mods == Qt::ControlModifier;
    // Plain Ctrl, or Ctrl+Shift on the Z key, picks an edit action. A Ctrl key that is none of the
    // five gives inherited, so Ctrl+Left or Ctrl+Return is left to the focused widget.
    if (plainCtrl || (mods == (Qt::ControlModifier | Qt::ShiftModifier) && edit == EditKey::z)) {
        switch (edit) {
        case EditKey::a:
            return PanelKeyAction::selectAll;
        case EditKey::z:
            return mods.testFlag(Qt::ShiftModifier) ? PanelKeyAction::redo : PanelKeyAction::undo;
        case EditKey::x:
            return PanelKeyAction::cut;
        case EditKey::c:
            return PanelKeyAction::copy;
        case EditKey::v:
            return PanelKeyAction::paste;
        case EditKey::none:
            return PanelKeyAction::inherited;
        }
    }
    // With the search field focused, Shift+arrows stay with the field so they extend its text
    // selection.
    const bool selecting = searchFieldFocused && mods.testFlag(Qt::ShiftModifier);
    switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // The keypad flag is ignored here, so Shift with Return or keypad Enter pastes in the
        // opposite mode; any other modifier mix that reaches this point, such as Alt+Return,
        // confirms.
        return (mods & ~Qt::KeypadModifier) == Qt::ShiftModifier ? PanelKeyAction::pasteOppositeMode
                                                                 : PanelKeyAction::confirm;
    case Qt::Key_Escape:
        return PanelKeyAction::hide;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // Moves the focus along the panel's controls.
        return PanelKeyAction::inherited;
    case Qt::Key_Left:
    case Qt::Key_Up:
        return selecting ? PanelKeyAction::inherited : PanelKeyAction::moveLeft;
    case Qt::Key_Right:
    case Qt::Key_Down:
        return selecting ? PanelKeyAction::inherited : PanelKeyAction::moveRight;
    default:
        break;
    }
    // Any other key pressed while focus is outside the search field is handed to
    // redirectToSearchField; a lone modifier or an unknown key is not.
    if (event.key() == Qt::Key_unknown || KeyRecorderView::isModifierKey(event.key()) || searchFieldFocused)
        return PanelKeyAction::inherited;
    return PanelKeyAction::redirectToSearchField;
}

bool SearchPanelWindow::searchFieldFocused() const
{
    return m_searchField && focusWidget() == m_searchField;
}

void SearchPanelWindow::ensureSearchFieldIsFirstResponder()
{
    if (m_searchField && focusWidget() != m_searchField)
        m_searchField->setFocus(Qt::ShortcutFocusReason);
}

bool SearchPanelWindow::handleKey(QKeyEvent* event)
{
    // run reports the key as handled even when the callback is empty, so a panel key never falls
    // through to the focused widget.
    auto run = [](const std::function<void()>& fn) {
        if (fn)
            fn();
        return true;
    };
    switch (actionForKey(*event, searchFieldFocused())) {
    case PanelKeyAction::inherited:
        return false;
    case PanelKeyAction::confirm:
        return run(m_actions.confirmSelection);
    case PanelKeyAction::pasteOppositeMode:
        return run(m_actions.pasteSelectionInOppositeMode);
    case PanelKeyAction::hide:
        return run(m_actions.hide);
    case PanelKeyAction::moveLeft:
        return run(m_actions.moveSelectionLeft);
    case PanelKeyAction::moveRight:
        return run(m_actions.moveSelectionRight);
    case PanelKeyAction::redirectToSearchField:
        if (m_actions.redirectToSearchField)
            m_actions.redirectToSearchField(event);
        return true;
    case PanelKeyAction::selectAll:
        // Select-all and paste move focus to the search field first, so they act on it even when a
        // card has focus.
        ensureSearchFieldIsFirstResponder();
        if (m_searchField)
            m_searchField->selectAll();
        return true;
    case PanelKeyAction::paste:
        ensureSearchFieldIsFirstResponder();
        if (m_searchField)
            m_searchField->paste();
        return true;
    case PanelKeyAction::undo:
    case PanelKeyAction::redo:
    case PanelKeyAction::cut:
    case PanelKeyAction::copy:
        break;
    }
    // Sent to the focused widget: only the search field edits text.
    if (!searchFieldFocused())
        return false;
    // The action is looked up again to pick the field's operation; focus is known to be in the
    // field here, so it matches the first lookup.
    switch (actionForKey(*event, true)) {
    case PanelKeyAction::undo:
        m_searchField->undo();
        break;
    case PanelKeyAction::redo:
        m_searchField->redo();
        break;
    case PanelKeyAction::cut:
        m_searchField->cut();
        break;
    case PanelKeyAction::copy:
        m_searchField->copy();
        break;
    default:
        break;
    }
    return true;
}

bool SearchPanelWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // Keys the panel acts on arrive as key presses, not as shortcuts of the focused widget.
        auto* key = static_cast<QKeyEvent*>(event);
        // Accepting the override for a panel action makes Qt deliver the key as a KeyPress, which
        // the branch below passes to handleKey; inherited keys keep their usual shortcut handling.
        if (actionForKey(*key, searchFieldFocused()) != PanelKeyAction::inherited) {
            event->accept();
            return true;
        }
    } else if (event->type() == QEvent::KeyPress) {
        if (handleKey(static_cast<QKeyEvent*>(event)))
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

void SearchPanelWindow::keyPressEvent(QKeyEvent* event)
{
    if (!handleKey(event))
        QWidget::keyPressEvent(event);
}

bool SearchPanelWindow::event(QEvent* event)
{
    // The deactivation callback runs before the base handling, and the event is always passed on.
    if (event->type() == QEvent::WindowDeactivate && m_actions.windowDeactivated)
        m_actions.windowDeactivated();
    return QWidget::event(event);
}

void SearchPanelWindow::closeEvent(QCloseEvent* event)
{
    if (m_actions.windowWillClose)
        m_actions.windowWillClose();
    QWidget::closeEvent(event);
}

void SearchPanelWindow::paintEvent(QPaintEvent* event)
{
    // The translucent background is drawn once per size and copied for every repaint (cards
    // repaint often, and a translucent path fill of the whole strip is slow in the raster engine).
    const qreal ratio = devicePixelRatioF();
    // The cache is rebuilt when the size in device pixels or the ratio changes: a 1920 by 310
    // window at ratio 2 needs a 3840 by 620 image.
    if (m_background.size() != size() * ratio || m_background.devicePixelRatio() != ratio) {
        m_background = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        m_background.setDevicePixelRatio(ratio);
        m_background.fill(Qt::transparent);
        QPainter p(&m_background);
        p.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset centres the 1-pixel border on pixels at the left, top and right;
        // the bottom edge moves half a pixel below the window, so its stroke falls outside and no
        // bottom border shows.
        const QPainterPath shape = panelShape(QRectF(rect()).adjusted(0.5, 0.5, -0.5, 0.5));
        p.fillPath(shape, SearchPanelPalette::panelBackground());
        p.setPen(QPen(SearchPanelPalette::panelBorder(), 1));
        p.drawPath(shape);
    }
    QPainter painter(this);
    // Source mode replaces the pixels, alpha included, so the translucent background is not
    // blended over what was drawn there before.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    const QRect dirty = event->rect();
    // The source rectangle is the dirty rectangle scaled to device pixels, so only the damaged
    // part is copied.
    painter.drawImage(dirty, m_background, QRectF(QPointF(dirty.topLeft()) * ratio, QSizeF(dirty.size()) * ratio));
}

void SearchPanelWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateMask();
}

void SearchPanelWindow::updateMask()
{
    if (m_composited)
        return;
    // A mask cannot be partly transparent, so without a compositor the corners are cut with hard
    // polygon edges.
    setMask(QRegion(panelShape(QRectF(rect())).toFillPolygon().toPolygon()));
}
