// A separate X client for the window capture desktop test: one window of a single colour, given
// as arguments (width height title #rrggbb); prints "WINDOW <id>" once the window is painted.
#include <QApplication>
#include <QPainter>
#include <QWidget>

#include <cstdio>

namespace {

class Solid final : public QWidget {
public:
    explicit Solid(QColor color)
        : m_color(color)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), m_color);
        if (!m_announced) {
            m_announced = true;
            std::printf("WINDOW %llu\n", static_cast<unsigned long long>(winId()));
            std::fflush(stdout);
        }
    }

private:
    QColor m_color;
    bool m_announced = false;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5)
        return 2;
    Solid window { QColor(args[4]) };
    window.setWindowTitle(args[3]);
    window.resize(args[1].toInt(), args[2].toInt());
    window.show();
    return app.exec();
}
