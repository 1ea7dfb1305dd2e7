// A separate X client for the drop-zone desktop test: a small window that starts a real drag of
// the files named on its command line as soon as the left button goes down in it. Prints "READY"
// once the window is on screen, "DRAGGING" once the drag holds the pointer, "ACTION <action>" when
// a target's answer changes the action, and "DRAG <action>" when the drag ends.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <cstdio>

namespace {

class Source : public QWidget {
public:
    explicit Source(QList<QUrl> urls)
        : m_urls(std::move(urls))
    {
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        auto* drag = new QDrag(this);
        auto* data = new QMimeData();
        data->setUrls(m_urls);
        drag->setMimeData(data);
        QObject::connect(drag, &QDrag::actionChanged, [](Qt::DropAction action) {
            std::printf("ACTION %d\n", int(action));
            std::fflush(stdout);
        });
        // Runs inside the drag's own loop, which starts once the pointer is grabbed.
        QTimer::singleShot(0, [] {
            std::printf("DRAGGING\n");
            std::fflush(stdout);
        });
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        std::printf("DRAG %d\n", int(action));
        std::fflush(stdout);
    }

private:
    QList<QUrl> m_urls;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QList<QUrl> urls;
    for (int i = 1; i < argc; ++i)
        urls << QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i]));
    Source window(urls);
    window.setWindowTitle(QStringLiteral("drag-source"));
    window.setGeometry(40, 40, 200, 160);
    window.show();

    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed()) {
            ready.stop();
            std::printf("READY\n");
            std::fflush(stdout);
        }
    });
    ready.start(50);
    return app.exec();
}
