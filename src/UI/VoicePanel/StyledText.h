#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QString>

// Text in runs, each with exactly one font and one colour: the panel's pill titles and its live
// transcript.
struct TextRun {
    QString text;
    QFont font;
    QColor color;
    bool operator==(const TextRun&) const = default;
};

struct StyledText {
    QList<TextRun> runs;

    void append(const QString& text, const QFont& font, const QColor& color)
    {
        if (!text.isEmpty())
            runs.append({ text, font, color });
    }
    QString string() const
    {
        QString s;
        for (const TextRun& run : runs)
            s += run.text;
        return s;
    }
    qsizetype length() const
    {
        qsizetype n = 0;
        for (const TextRun& run : runs)
            n += run.text.size();
        return n;
    }
    bool operator==(const StyledText&) const = default;
};

// The application font at a pixel size and weight.
QFont panelFont(int pixelSize, QFont::Weight weight = QFont::Normal);
