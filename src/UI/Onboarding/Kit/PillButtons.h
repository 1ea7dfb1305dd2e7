#pragma once

#include <QPushButton>

// The primary action of a screen: a diagonal violet gradient pill with a white bold title. The
// whole pill fades to 0.4 when disabled; the title keeps its colour.
class GradientPillButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int kExtraWidth = 44;
    static constexpr int kHeight = 44;

    explicit GradientPillButton(const QString& title = {}, QWidget* parent = nullptr);

    qreal pillOpacity() const { return isEnabled() ? 1.0 : 0.4; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The title's bold 14-point font and white colour.
    void refreshTitleColor();
};

// A secondary action: a white translucent pill with a thin border and an ink title.
class GhostPillButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int kExtraWidth = 32;
    static constexpr int kHeight = 40;

    explicit GhostPillButton(const QString& title = {}, QWidget* parent = nullptr);

    qreal pillOpacity() const { return isEnabled() ? 1.0 : 0.4; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The title's semibold 13-point font and ink colour at 0.85.
    void refreshTitleColor();
};

// A small underlined text action in the tertiary text colour.
class LinkTextButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int kRingRoom = 6;

    explicit LinkTextButton(const QString& title = {}, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
