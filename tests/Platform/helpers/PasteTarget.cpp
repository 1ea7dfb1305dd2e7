// A separate X client for the paste desktop test: a rich-text editor that takes focus, prints
// "READY" once it is the active window and "PASTED <bold> <text>" after text arrives.
#include <QApplication>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTextEdit edit;
    edit.setAcceptRichText(true);
    edit.setWindowTitle(QStringLiteral("paste-target"));
    edit.resize(400, 300);
    edit.show();
    edit.raise();
    edit.activateWindow();

    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (edit.isActiveWindow() && edit.hasFocus()) {
            ready.stop();
            std::printf("READY\n");
            std::fflush(stdout);
        } else {
            edit.activateWindow();
            edit.setFocus();
        }
    });
    ready.start(50);

    QObject::connect(&edit, &QTextEdit::textChanged, [&] {
        bool bold = false;
        for (QTextBlock block = edit.document()->begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it)
                if (it.fragment().charFormat().fontWeight() >= QFont::Bold)
                    bold = true;
        std::printf("PASTED %d %s\n", bold ? 1 : 0, edit.toPlainText().toUtf8().constData());
        std::fflush(stdout);
    });
    return app.exec();
}
