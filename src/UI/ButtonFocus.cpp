#include "UI/ButtonFocus.h"

#include <QAbstractButton>
#include <QEvent>
#include <QPointer>

#include <algorithm>

namespace {

// Gives the focus back to the button when it is enabled again, then goes.
class FocusReturn final : public QObject {
public:
    explicit FocusReturn(QAbstractButton* button)
        : QObject(button)
        , m_button(button)
        , m_window(button->window())
    {
        button->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_button && event->type() == QEvent::EnabledChange && m_button->isEnabled()) {
            QWidget* focused = m_window ? m_window->focusWidget() : nullptr;
            if (!focused || focused == m_window)
                m_button->setFocus(Qt::OtherFocusReason);
            deleteLater();
        }
        return false;
    }

private:
    QAbstractButton* m_button;
    QPointer<QWidget> m_window;
};

} // namespace

namespace ButtonFocus {

void disable(QAbstractButton* button)
{
    QWidget* window = button->window();
    if (button->isEnabled() && window->focusWidget() == button) {
        window->setFocus(Qt::OtherFocusReason);
        // findChild needs a class with its own meta-object (Qt 6.8 checks): the children are asked.
        const QObjectList& children = button->children();
        if (std::none_of(children.begin(), children.end(), [](QObject* child) { return dynamic_cast<FocusReturn*>(child); }))
            new FocusReturn(button);
    }
    button->setEnabled(false);
}

} // namespace ButtonFocus
