#pragma once

#include <QPointer>
#include <QWidget>

// Shows which control of a window holds the keyboard focus with a focus ring around controls
// whose own look draws none: a ring just outside the control (in a list, around its current row),
// drawn above its neighbours and clipped as the control is.
class FocusRingOverlay : public QWidget {
    Q_OBJECT
public:
    enum class Look {
        // The onboarding kit's ring, as the wizard draws it, around any control that has the focus.
        light,
        // The accent ring of the dark floating windows, around a control the keyboard brought the
        // focus to (Tab, Shift+Tab or a shortcut); a click or the window's activation rings none.
        dark,
    };

    // Follows the focus inside window for as long as window lives.
    static FocusRingOverlay* install(QWidget* window, Look look = Look::light);
    // The control shows the focus in its own way (a text field's caret): no ring goes around it.
    static void exclude(QWidget* control);

    // The control the ring is around now, if any.
    QWidget* target() const { return m_target; }

    // How far the ring lies outside the control.
    static constexpr int kOutset = 4;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    FocusRingOverlay(QWidget* window, Look look);
    void follow(QWidget* focused);
    void place();

    QWidget* m_window;
    const Look m_look;
    QPointer<QWidget> m_target;
    QMetaObject::Connection m_currentRow;
    // Whether the focus last came into the window through the keyboard.
    bool m_byKeyboard = false;
};
