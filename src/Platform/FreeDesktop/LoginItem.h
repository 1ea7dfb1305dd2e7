#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Starting the program at login: an XDG autostart entry for this program.
class LoginItem {
public:
    LoginItem(const QString& autostartFolder, const QString& programPath, const QString& appId);
    // $XDG_CONFIG_HOME/autostart/<app id>.desktop, starting this very executable.
    static LoginItem forThisProgram();

    QString filePath() const;
    // The entry exists and is not marked hidden.
    bool isEnabled() const;
    // The entry's Exec starts this program: the same file, also through a link or a name found on
    // PATH. False without an entry, and for an entry another copy of the program wrote.
    bool namesThisProgram() const;
    // Writes the entry atomically; throws std::runtime_error with the reason on failure.
    void registerItem() const;
    // Removes the entry; an entry that is not there counts as removed. Throws std::runtime_error
    // with the reason on failure.
    void unregisterItem() const;

    QByteArray desktopEntry() const;
    // The program path as an Exec value: quoted, with the escapes desktop entries require.
    // Throws std::runtime_error for a path that cannot be written (relative, or with line breaks).
    static QString execValue(const QString& programPath);
    // The program an Exec value starts: its first argument with the escapes and the quoting undone;
    // none for an empty value or an unclosed quote.
    static std::optional<QString> programOfExec(const QString& value);

private:
    QString m_folder;
    QString m_programPath;
    QString m_appId;
};
