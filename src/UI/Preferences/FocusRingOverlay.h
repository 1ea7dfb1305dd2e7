#pragma once

#include <QPointer>
#include <QWidget>

// Shows which control of a window holds the keyboard focus with the onboarding kit's focus ring,
// as the wizard does, around controls the desktop style draws: a ring just outside the control (in
// a list, around its current row), drawn above its neighbours and clipped as the control is.
class FocusRingOverlay : public QWidget {
    Q_OBJECT
public:
    // Follows the focus inside window for as long as window lives.
    static FocusRingOverlay* install(QWidget* window);

    // The control the ring is around now, if any.
    QWidget* target() const { return m_target; }

    // How far the ring lies outside the control.
    static constexpr int kOutset = 4;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    explicit FocusRingOverlay(QWidget* window);
    void follow(QWidget* focused);
    void place();

    QWidget* m_window;
    QPointer<QWidget> m_target;
    QMetaObject::Connection m_currentRow;
};
