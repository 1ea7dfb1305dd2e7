// Markdown renderer and styled-kit figures: a 2,000-line notes text (about 150 KB) to runs and to a
// text document, a 100 KB line with an unclosed "**", and one aurora backdrop frame at 880x660
// (cached backdrop blit plus the 42 dots) beside a full backdrop paint; notes with many distinct
// links and a long quote at two sizes. Medians of repeated runs.
// Usage: bench_MarkdownRendererBench [repetitions]
#include "UI/Onboarding/Kit/AuroraBackgroundView.h"
#include "Utilities/MarkdownRenderer.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace {

using Stopwatch = std::chrono::steady_clock;

double medianMs(int repetitions, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = Stopwatch::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Stopwatch::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Meeting notes as the notes pipeline writes them: headings, bullets with bold and code, numbered
// items, quotes, links, a few fenced blocks and paragraphs.
QString notesText(int lines)
{
    std::mt19937 rng(42);
    static const char* const words[] = { "budget", "launch", "review", "customer", "roadmap", "deadline", "metrics",
        "design", "hiring", "backend", "release", "feedback", "quarter", "priority", "contract", "migration" };
    std::uniform_int_distribution<int> pick(0, int(std::size(words)) - 1);
    auto phrase = [&](int n) {
        QString s;
        for (int i = 0; i < n; ++i)
            s += QLatin1String(words[pick(rng)]) + QLatin1Char(' ');
        return s.trimmed();
    };
    QString text = QStringLiteral("# Meeting Notes\n");
    for (int i = 1; i < lines; ++i) {
        switch (i % 20) {
        case 0: text += "## " + phrase(4) + "\n"; break;
        case 5: text += "> " + phrase(6) + " **" + phrase(2) + "** " + phrase(4) + "\n"; break;
        case 9: text += "```\n"; break;
        case 10: text += "  let " + phrase(2) + " = compute(" + phrase(1) + ", *args)  // " + phrase(3) + "\n"; break;
        case 11: text += "```\n"; break;
        case 14: text += "\n"; break;
        case 15: text += QString::number(i) + ". " + phrase(5) + " [" + phrase(2) + "](https://example.org/" + phrase(1) + ") " + phrase(3) + "\n"; break;
        case 17: text += phrase(8) + " *" + phrase(2) + "* " + phrase(5) + " __" + phrase(1) + "__\n"; break;
        default: text += "- **" + phrase(2) + ":** " + phrase(5) + " `" + phrase(1) + "` " + phrase(2) + "\n"; break;
        }
    }
    return text;
}

// Notes that cite many sources: distinct links (each its own look), then one long quote.
QString linksAndQuote(int kilobytes)
{
    QString text;
    for (int i = 0; text.size() < kilobytes * 1024 / 2; ++i)
        text += QStringLiteral("- see [source %1](https://example.org/page/%1) and *notes*\n").arg(i);
    text += QStringLiteral("> ") + QStringLiteral("quoted words ").repeated(kilobytes * 1024 / 2 / 13) + QLatin1Char('\n');
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int reps = argc > 1 ? std::max(3, atoi(argv[1])) : 30;

    const QString notes = notesText(2000);
    std::printf("notes text: %lld lines, %.1f KB\n", (long long)notes.count(QLatin1Char('\n')) + 1,
        notes.toUtf8().size() / 1024.0);
    const double runs = medianMs(reps, [&] { (void)MarkdownRenderer::renderRuns(notes, 13); });
    std::printf("to runs:          median %7.2f ms   (target <= 15 ms)\n", runs);
    const double doc = medianMs(reps, [&] {
        QTextDocument document;
        MarkdownRenderer::fillDocument(&document, MarkdownRenderer::renderRuns(notes, 13), Qt::black);
    });
    std::printf("to QTextDocument: median %7.2f ms   (target <= 100 ms)\n", doc);

    const QString unclosed = QStringLiteral("**") + QStringLiteral("word ").repeated(100 * 1024 / 5);
    const double longLine = medianMs(std::max(3, reps / 5), [&] { (void)MarkdownRenderer::renderRuns(unclosed, 13); });
    std::printf("100 KB line, unclosed **: median %7.2f ms (report)\n", longLine);
    const QString manyOpen = QStringLiteral("**a ").repeated(100 * 1024 / 4);
    const double manyMarkers = medianMs(std::max(3, reps / 5), [&] { (void)MarkdownRenderer::renderRuns(manyOpen, 13); });
    std::printf("100 KB line of '**a ' (25,600 markers): median %7.2f ms (report)\n", manyMarkers);

    // Linear work doubles with the input; a look table searched per character would quadruple.
    double linksMs[2] = {};
    for (int i = 0; i < 2; ++i) {
        const QString cited = linksAndQuote(75 << i);
        linksMs[i] = medianMs(std::max(3, reps / 5), [&] { (void)MarkdownRenderer::renderRuns(cited, 13); });
        std::printf("%d KB of distinct links plus a long quote: median %7.2f ms%s\n", 75 << i, linksMs[i],
            i == 0 ? "   (target <= 15 ms)" : "");
    }
    std::printf("  twice the input takes %.2fx the time   (target <= 2.5x: linear)\n", linksMs[1] / linksMs[0]);

    AuroraBackgroundView aurora(nullptr, Clock::system(), OnboardingStyle::seededRandom(1));
    aurora.resize(880, 660);
    aurora.show();
    QImage target(880, 660, QImage::Format_RGB32);
    double t = 0;
    {
        QPainter warm(&target);
        aurora.paintFrame(warm, 0); // paints and caches the backdrop
    }
    const double frame = medianMs(reps * 10, [&] {
        QPainter p(&target);
        aurora.paintFrame(p, t += 1.0 / 30);
    });
    std::printf("aurora frame 880x660: median %6.3f ms   (target <= 1 ms)\n", frame);
    const double full = medianMs(reps, [&] {
        QImage image(880, 660, QImage::Format_RGB32);
        QPainter p(&image);
        AuroraBackgroundView::paintBackdrop(p, QSizeF(880, 660));
    });
    std::printf("aurora backdrop paint 880x660 (once per size): median %6.2f ms\n", full);
    return 0;
}
