#pragma once

#include <QProcess>
#include <QString>

// A private bus standing in for the system bus, with a stand-in for logind that owns its name (so
// that an observer's sender filter lets its signals pass). From its start on,
// DBUS_SYSTEM_BUS_ADDRESS names it, for this process and the programs it starts later; it has to
// outlive every connection to it.
class SystemBusStandIn {
public:
    SystemBusStandIn();
    ~SystemBusStandIn();
    SystemBusStandIn(const SystemBusStandIn&) = delete;
    SystemBusStandIn& operator=(const SystemBusStandIn&) = delete;

    // Empty when the bus or the stand-in for logind did not start.
    QString address() const { return m_address; }
    // Sends logind's PrepareForSleep: true announces a sleep, false the resume from it.
    bool prepareForSleep(bool start);

private:
    QProcess m_daemon;
    QString m_address;
};
