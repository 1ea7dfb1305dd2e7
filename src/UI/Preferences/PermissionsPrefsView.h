#pragma once

#include <QWidget>

// The Permissions pane of the preferences window. Its permission rows are still to come; the shell
// already drives it: refreshAll when shown or selected, monitoring while its tab is selected.
class PermissionsPrefsView : public QWidget {
    Q_OBJECT
public:
    explicit PermissionsPrefsView(QWidget* parent = nullptr);

    // Re-reads every permission row, then the guidance text.
    void refreshAll();
    // Starts re-reading the rows every two seconds.
    void startMonitoring();
    // Stops that; harmless when it does not run.
    void stopMonitoring();
    bool isMonitoring() const { return m_monitoring; }

Q_SIGNALS:
    void refreshed();

private:
    bool m_monitoring = false;
};
