#pragma once

#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <functional>

class QKeyEvent;
class QPropertyAnimation;

// What a key pressed in the history panel does.
enum class PanelKeyAction {
    inherited, // the focused widget handles it as usual
    confirm,
    pasteOppositeMode, // Shift+Return: paste the selected record in the mode not chosen
    hide,
    moveLeft,
    moveRight,
    redirectToSearchField,
    selectAll,
    undo,
    redo,
    cut,
    copy,
    paste,
};

// The history panel's window: a full-width strip along the bottom of the main screen, on every
// desktop, above other windows, fading in and out, that turns keys into panel actions.
class SearchPanelWindow final : public QWidget {
    Q_OBJECT
public:
    static constexpr int panelHeight = 310;
    static constexpr double showDuration = 0.44;
    static constexpr double hideDuration = 0.36;

    // The panel's operations the keys reach; any may be empty.
    struct Actions {
        std::function<void()> confirmSelection;
        std::function<void()> pasteSelectionInOppositeMode;
        std::function<void()> hide;
        std::function<void()> moveSelectionLeft;
        std::function<void()> moveSelectionRight;
        std::function<void(QKeyEvent*)> redirectToSearchField;
        std::function<void()> windowDeactivated;
        std::function<void()> windowWillClose;
    };

    explicit SearchPanelWindow(int width);

    void setActions(Actions actions) { m_actions = std::move(actions); }
    void setSearchField(QLineEdit* field) { m_searchField = field; }

    // Covers the full width of the free area of the screen it opens on, at its bottom; unchanged
    // without a screen.
    void positionAtBottomCenter();
    // Stops a hide still fading, so that it does not take the window off the screen.
    void showWithAnimation();
    void hideWithAnimation(std::function<void()> completion);
    // Off the screen at once, without the fade.
    void orderOut();

    QPropertyAnimation* fadeAnimation() const { return m_fade; }
    bool isHiding() const { return m_hiding; }

    // The action of a key, by physical key position (X keycode, else Qt's key) for the Ctrl
    // combinations so they act on every layout.
    static PanelKeyAction actionForKey(const QKeyEvent& event, bool searchFieldFocused);
    // Runs the action of a key pressed in one of the panel's widgets; true when it was handled.
    bool handleKey(QKeyEvent* event);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool searchFieldFocused() const;
    void ensureSearchFieldIsFirstResponder();
    void applyDesktopHints();
    void updateMask();

    Actions m_actions;
    QPointer<QLineEdit> m_searchField;
    QPropertyAnimation* m_fade = nullptr;
    bool m_hiding = false;
    QMetaObject::Connection m_fadeDone;
    QImage m_background;
    bool m_composited = true;
};
