#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

// The recording panel's status banner: an icon and a message in a rounded box laid over the
// waveform. The severity's tint lies on an opaque dark base, so the text reads over any bars. A
// message wraps over two lines at most and is cut at the end of the second; the tool tip holds the
// whole message.
class PanelBanner : public QWidget {
    Q_OBJECT
public:
    enum class Severity { info, warning, error };

    explicit PanelBanner(QWidget* parent);

    // Shows the message; an empty one hides the banner.
    void showMessage(const QString& text, Severity severity);

    QString text() const { return m_text; }
    Severity severity() const { return m_severity; }
    QString iconName() const { return m_iconName; }
    // The severity's tint (translucent), drawn over the dark base.
    QColor background() const { return m_background; }
    QLabel* label() const { return m_label; }

    // Lays the banner out centred horizontally in a parent of the given size, at least 12 from
    // its sides, its middle at centreY where the parent's height allows.
    void place(const QSize& parent, int centreY);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString fitted(int width) const;

    QLabel* m_statusBannerIcon = nullptr;
    QLabel* m_label = nullptr;
    QString m_text;
    Severity m_severity = Severity::info;
    QString m_iconName;
    QColor m_background;
};
