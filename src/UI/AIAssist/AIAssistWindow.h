#pragma once

#include "UI/BackgroundMove.h"
#include "UI/Markdown/MarkdownWebView.h"

#include <QFont>
#include <QWidget>

class AIAssistEntry;
class QFrame;
class QLabel;
class QListWidget;
class QTabBar;
class QToolButton;

// The floating AI assist panel: a frameless, always-on-top tool window that shows without
// taking the focus but can be focused; closing only hides it.
class AIAssistWindow : public QWidget {
    Q_OBJECT
public:
    explicit AIAssistWindow(MarkdownWebView::Engine engine = MarkdownWebView::Engine::web);

    QTabBar* tabs() const { return m_tabs; }
    QToolButton* copyButton() const { return m_copyButton; }
    QToolButton* closeButton() const { return m_closeButton; }
    QWidget* answerContainer() const { return m_answerContainer; }
    QFrame* attachmentChip() const { return m_attachmentChip; }
    QLabel* attachmentLabel() const { return m_attachmentLabel; }
    QLabel* attachmentImageView() const { return m_attachmentImageView; }
    MarkdownWebView* responseWebView() const { return m_responseWebView; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QWidget* historyContainer() const { return m_historyContainer; }
    QListWidget* historyTableView() const { return m_historyTableView; }
    QLabel* historyEmptyLabel() const { return m_historyEmptyLabel; }

    // Shown in place of the answer when the web engine module is missing.
    static QString answerUnavailableText();

    static constexpr int defaultWidth = 600;
    static constexpr int defaultHeight = 480;
    static constexpr int minimumWidth = 520;
    static constexpr int minimumHeight = 400;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    const bool m_translucent;
    BackgroundMove m_move;
    QTabBar* m_tabs = nullptr;
    QToolButton* m_copyButton = nullptr;
    QToolButton* m_closeButton = nullptr;
    QWidget* m_answerContainer = nullptr;
    QFrame* m_attachmentChip = nullptr;
    QLabel* m_attachmentLabel = nullptr;
    QLabel* m_attachmentImageView = nullptr;
    MarkdownWebView* m_responseWebView = nullptr;
    QLabel* m_statusLabel = nullptr;
    QWidget* m_historyContainer = nullptr;
    QListWidget* m_historyTableView = nullptr;
    QLabel* m_historyEmptyLabel = nullptr;
};

// One row of the history: time, state icon, prompt and a preview of the answer.
class AIAssistHistoryCell : public QWidget {
    Q_OBJECT
public:
    explicit AIAssistHistoryCell(QWidget* parent = nullptr);
    void configure(const AIAssistEntry& entry);

    QLabel* timestampLabel() const { return m_timestamp; }
    QLabel* promptLabel() const { return m_prompt; }
    QLabel* responsePreview() const { return m_preview; }
    // The full texts (the labels show them cut to one line).
    const QString& promptText() const { return m_promptText; }
    const QString& previewText() const { return m_previewText; }
    // The symbol the state icon shows.
    const QString& stateSymbol() const { return m_stateSymbol; }

    static constexpr int rowHeight = 56;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QLabel* m_timestamp = nullptr;
    QLabel* m_stateIcon = nullptr;
    QLabel* m_prompt = nullptr;
    QLabel* m_preview = nullptr;
    QString m_stateSymbol;
    QString m_promptText;
    QString m_previewText;
};

namespace AIAssistColors {
QColor accent();
QColor red();
QColor green();
QColor white(double alpha);
QString css(const QColor& color);
// The system font at a size in pixels (the sizes of the design are logical pixels, not points).
QFont font(int pixels, QFont::Weight weight);
// A plain-text label in the system font at the given pixel size and weight, white at alpha.
QLabel* label(int pixels, QFont::Weight weight, double alpha, QWidget* parent);
} // namespace AIAssistColors
