#pragma once

#include <QColor>
#include <QPainterPath>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QMimeData;

// A drop target for one file. Only local-file URLs are taken; of several, the first is passed to
// onFile. Anything else (text, a remote URL) is refused without highlighting. The owner checks
// the file itself.
class FileDropZoneView : public QWidget {
    Q_OBJECT
public:
    struct DashBorder {
        QPainterPath path;
        QColor color;
        qreal width = 0;
        bool highlighted = false;
    };

    FileDropZoneView(const QString& hint, const QString& formats, std::function<void(const QUrl&)> onFile,
        QWidget* parent = nullptr);

    std::function<void(const QUrl&)> onFile;
    QLabel* hintLabel() const { return m_hintLabel; }
    bool hasIcon() const { return m_hasIcon; }
    // The dashed border as it is drawn now.
    const DashBorder& dashBorder() const { return m_border; }

    // The first local-file URL the data carries.
    static std::optional<QUrl> fileURL(const QMimeData* data);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void drawDashedBorder(bool highlight);

    QLabel* m_hintLabel = nullptr;
    bool m_hasIcon = false;
    DashBorder m_border;
};
