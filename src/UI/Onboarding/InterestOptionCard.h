#pragma once

#include "UI/Onboarding/Kit/GlassCardView.h"

#include <functional>

class QLabel;

// One answer of the wizard's interest question: a feature card with a selection mark. A click
// anywhere on it, or Space or Return while it has the focus, reports through onSelect; the
// selection is set by the owner.
class InterestOptionCard : public FeatureCardView {
    Q_OBJECT
public:
    InterestOptionCard(const QString& optionID, const QString& symbol, const QString& title, const QString& blurb,
        QWidget* parent = nullptr);

    QString optionID() const { return m_optionID; }
    std::function<void(InterestOptionCard*)> onSelect;

    bool isSelectedOption() const { return m_selected; }
    void setSelectedOption(bool selected);
    QLabel* checkmark() const { return m_checkmark; }

    // The border for the current selection.
    QColor borderColor() const;
    qreal borderWidth() const { return m_selected ? 2 : 1; }

protected:
    // Space and Return choose the focused card.
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_optionID;
    QLabel* m_checkmark = nullptr;
    bool m_selected = false;
};
