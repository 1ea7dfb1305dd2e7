#pragma once

#include <QLabel>

// A one-line label about a file: a lead ("✓ "), the file name and what follows it (" — will upload
// on Generate"). It shows the whole line when it fits; otherwise the file name is shortened in the
// middle, so that its start and its extension stay, and the lead and what follows stay whole. The
// whole line is the tool tip while the name is shortened. text() is always the whole line.
class FileLineLabel : public QLabel {
public:
    using QLabel::QLabel;

    void setLine(const QString& lead, const QString& fileName, const QString& tail);
    // A line without a file name, shortened at its end when it does not fit, or wrapped over the
    // lines it needs where plain lines wrap.
    void setPlainLine(const QString& text);
    void setWrapsPlainLines(bool wraps);

    // The line as drawn at the label's width now.
    QString shownText() const;

    // With a file name, it asks for no more width than its minimum: a long name is shortened,
    // never a reason for its window to grow.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refreshToolTip();

    QString m_lead;
    QString m_fileName;
    QString m_tail;
    bool m_wrapsPlainLines = false;
};
