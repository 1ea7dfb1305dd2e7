#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class FlippedPrefsContentView;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class VeskelAccount;

// The Account pane: the sign-in state, sign-in and sign-out, the web console and the server
// address. It follows every account change through "veskelAccountDidChange".
class AccountPrefsView : public QWidget {
    Q_OBJECT
public:
    using UrlOpener = std::function<bool(const QUrl&)>;

    // Tests pass their own account object and a capturing opener.
    explicit AccountPrefsView(QWidget* parent = nullptr, VeskelAccount* account = nullptr, UrlOpener opener = {});

    static QString refusedAddressText();
    // The service root a typed address stands for: the build's default for a text of only blanks and
    // slashes, none for an address the device token may not be sent to.
    static std::optional<QUrl> serverAddress(const QString& typed);

    void signInTapped();
    void signOutTapped();
    void openConsoleTapped();
    // The server field's action, when the user confirms an edit.
    void serverChanged();

    QLabel* statusLabel() const { return m_statusLabel; }
    QLabel* detailLabel() const { return m_detailLabel; }
    QPushButton* signInButton() const { return m_signInButton; }
    QPushButton* signOutButton() const { return m_signOutButton; }
    QPushButton* openConsoleButton() const { return m_openConsoleButton; }
    QLineEdit* serverField() const { return m_serverField; }
    QLabel* serverErrorLabel() const { return m_serverError; }

private:
    void buildUI();
    void loadValues();
    // Stores the field's address when it is one a credential may go to; answers whether it did.
    bool storeServerAddress();

    VeskelAccount& m_account;
    UrlOpener m_opener;
    QScrollArea* m_scrollView = nullptr;
    FlippedPrefsContentView* m_contentView = nullptr;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_detailLabel = nullptr;
    QPushButton* m_signInButton = nullptr;
    QPushButton* m_signOutButton = nullptr;
    QPushButton* m_openConsoleButton = nullptr;
    QLineEdit* m_serverField = nullptr;
    QLabel* m_serverError = nullptr;
};
