// A separate X client for the paste desktop tests: rich-text editors that print "READY" once the
// last one shown is the active window and "PASTED <bold> <text> IN <title>" after text arrives.
//
//   PasteTarget                 one editor titled "paste-target"
//   PasteTarget N               N editors of one process, titled "paste-target-1" .. "paste-target-N"
//   PasteTarget N nofocus       the same, the first of them refusing the keyboard focus
#include <QApplication>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 1;
    const bool firstRefusesFocus = argc > 2 && QByteArray(argv[2]) == "nofocus";
    std::vector<std::unique_ptr<QTextEdit>> edits;
    for (int i = 0; i < count; ++i) {
        auto edit = std::make_unique<QTextEdit>();
        edit->setAcceptRichText(true);
        edit->setWindowTitle(count == 1 ? QStringLiteral("paste-target") : QStringLiteral("paste-target-%1").arg(i + 1));
        if (i == 0 && firstRefusesFocus)
            edit->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
        edit->resize(400, 300);
        edit->move(40 + 420 * i, 80);
        QTextEdit* e = edit.get();
        QObject::connect(e, &QTextEdit::textChanged, [e] {
            bool bold = false;
            for (QTextBlock block = e->document()->begin(); block.isValid(); block = block.next())
                for (auto it = block.begin(); !it.atEnd(); ++it)
                    if (it.fragment().charFormat().fontWeight() >= QFont::Bold)
                        bold = true;
            std::printf("PASTED %d %s IN %s\n", bold ? 1 : 0, e->toPlainText().toUtf8().constData(),
                e->windowTitle().toUtf8().constData());
            std::fflush(stdout);
        });
        edit->show();
        edits.push_back(std::move(edit));
    }
    QTextEdit& last = *edits.back();
    last.raise();
    last.activateWindow();

    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (last.isActiveWindow() && last.hasFocus()) {
            ready.stop();
            std::printf("READY\n");
            std::fflush(stdout);
        } else {
            last.activateWindow();
            last.setFocus();
        }
    });
    ready.start(50);
    return app.exec();
}
