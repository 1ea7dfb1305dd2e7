#pragma once

#include "Services/WindowScreenshotService.h"

#include <QFrame>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;

// One window in the picker's grid.
class WindowPickerCell : public QFrame {
    Q_OBJECT
public:
    explicit WindowPickerCell(QWidget* parent = nullptr);
    void configure(const CapturableWindow& window, const QImage& thumbnail, bool isSelected);

    QLabel* thumbnailView() const { return m_thumbnail; }
    QLabel* titleField() const { return m_title; }
    QLabel* appField() const { return m_app; }
    QLabel* appIconView() const { return m_icon; }
    QLabel* checkmark() const { return m_checkmark; }

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHighlighted(bool on);

    QLabel* m_thumbnail = nullptr;
    QLabel* m_icon = nullptr;
    QPointer<QWidget> m_anchor;
    QLabel* m_title = nullptr;
    QLabel* m_app = nullptr;
    QLabel* m_checkmark = nullptr;
};

// A small dark popup grid of the windows that can be attached to a question, with the attached
// one checked and a "No screenshot" button, sized to its cards (up to three columns; rows beyond
// its largest height scroll) or to its status text. Choosing reports through onSelect and closes; a click
// outside closes without a report. Created once and kept; each opening lists the windows afresh
// (off the main thread), and an older listing still running is dropped. Thumbnails are held only
// while it is open.
class WindowPickerPopover : public QWidget {
    Q_OBJECT
public:
    // Empty: a new WindowScreenshotService.
    explicit WindowPickerPopover(std::shared_ptr<WindowScreenshotService> service = {}, QWidget* parent = nullptr);
    ~WindowPickerPopover() override;

    // Set by the owner before each opening; none reports "No screenshot".
    std::function<void(const std::optional<CapturableWindow>& window)> onSelect;
    std::optional<CapturableWindow> currentSelection;

    // Refreshes, then opens above the anchor (below it when there is no room above).
    void show(QWidget* anchor);
    void refresh();
    void detachTapped();

    QLabel* statusLabel() const { return m_status; }
    QScrollArea* scrollView() const { return m_scroll; }
    QGridLayout* grid() const { return m_grid; }
    QPushButton* detachButton() const { return m_detach; }
    const QList<CapturableWindow>& windows() const { return m_windows; }
    WindowPickerCell* cell(int index) const;
    qsizetype thumbnailCount() const { return m_thumbnails.size(); }

    static QString noPermissionText();
    static constexpr int columns = 3;
    static constexpr int cellWidth = 132;
    static constexpr int cellHeight = 110;
    static constexpr int cellSpacing = 8; // between cards and around them
    // The largest size.
    static constexpr int widthPoints = 460;
    static constexpr int heightPoints = 360;

protected:
    // Closing stops the listing and lets go of the thumbnails and cells.
    void hideEvent(QHideEvent* event) override;

private:
    void applyList(quint64 generation, const QList<CapturableWindow>& windows);
    void applyThumbnail(quint64 generation, quint32 windowID, const QImage& thumbnail);
    void rebuildGrid();
    void choose(const CapturableWindow& window);
    void showStatus(const QString& text);
    int gridTop() const;
    void fitToContent();
    // Above the anchor, centred on it (below it when there is no room above).
    void placeAtAnchor();

    std::shared_ptr<WindowScreenshotService> m_service;
    std::shared_ptr<std::atomic<quint64>> m_generation = std::make_shared<std::atomic<quint64>>(0);
    QList<CapturableWindow> m_windows;
    QHash<quint32, QImage> m_thumbnails; // of this opening
    std::optional<quint32> m_selectedWindowID;
    QList<WindowPickerCell*> m_cells;

    QPointer<QWidget> m_anchor;
    QLabel* m_title = nullptr;
    QPushButton* m_detach = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_gridHost = nullptr;
    QGridLayout* m_grid = nullptr;
    QLabel* m_status = nullptr;
};
