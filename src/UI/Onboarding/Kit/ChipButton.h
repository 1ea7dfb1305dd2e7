#pragma once

#include <QPushButton>

#include <functional>
#include <optional>

// A toggleable choice (a role or a skill). A click flips the selection, restyles, then reports
// through onToggle; setting the selection in code only restyles.
class ChipButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int kExtraWidth = 26;
    // The title's inset on each side before kExtraWidth.
    static constexpr int kTitleInset = 6;
    static constexpr int kHeight = 32;

    ChipButton(const QString& title, const QString& chipID, const std::optional<QString>& emoji = std::nullopt,
        QWidget* parent = nullptr);

    QString chipID() const { return m_chipID; }
    void setChipID(const QString& id) { m_chipID = id; }
    std::function<void(ChipButton*)> onToggle;

    bool isSelectedChip() const { return m_selected; }
    void setSelectedChip(bool selected);

    // The look for the current selection.
    QColor textColor() const;
    QColor backgroundColor() const;
    QColor borderColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void didTap();
    void refresh();

    QString m_chipID;
    std::optional<QString> m_emoji;
    QString m_baseTitle;
    bool m_selected = false;
};
