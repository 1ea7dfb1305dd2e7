#include "SelfSignedTlsServer.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

namespace {

// Made for these tests only: CN=brinvo-test, subjectAltName IP:127.0.0.1, valid for 100 years.
const char kCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBlDCCATqgAwIBAgIUKNpt5Wpi3Gkmx7fcjN9EjSSa/agwCgYIKoZIzj0EAwIw
FjEUMBIGA1UEAwwLYnJpbnZvLXRlc3QwIBcNMjYxMjE3MDEzNzEyWhgPMjEyNjEx
MjMwMTM3MTJaMBYxFDASBgNVBAMMC2JyaW52by10ZXN0MFkwEwYHKoZIzj0CAQYI
KoZIzj0DAQcDQgAE3SYyg5ayPI9bOerPBIO9uVA1D42geOM6XZZmVHyIPNwAaqOv
dSkWNqCYNZvZZgs9B1wxBI7qidhUyJx9wUnO9aNkMGIwHQYDVR0OBBYEFGuNAKZ6
lT5NRMMuMzHFwqduSh9SMB8GA1UdIwQYMBaAFGuNAKZ6lT5NRMMuMzHFwqduSh9S
MA8GA1UdEwEB/wQFMAMBAf8wDwYDVR0RBAgwBocEfwAAATAKBggqhkjOPQQDAgNI
ADBFAiEApnddRDpcwGjexny3vl9i4cR3YRyV7xFf+bIHQ5sFwiECIFz3pb540bYW
a78p/HaysWpPvzbepHojmhoH+B5Ob5B6
-----END CERTIFICATE-----
)";

const char kKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgn8PkD6VaHdhPluSj
xxqUGob4L2Pq+/JOxWjle7fGcEShRANCAATdJjKDlrI8j1s56s8Eg725UDUPjaB4
4zpdlmZUfIg83ABqo691KRY2oJg1m9lmCz0HXDEEjuqJ2FTInH3BSc71
-----END PRIVATE KEY-----
)";

} // namespace

SelfSignedTlsServer::SelfSignedTlsServer()
{
    listen(QHostAddress::LocalHost, 0);
}

void SelfSignedTlsServer::incomingConnection(qintptr descriptor)
{
    ++m_connections;
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(QSslCertificate(QByteArray(kCertificate)));
    socket->setPrivateKey(QSslKey(QByteArray(kKey), QSsl::Ec));
    QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    socket->startServerEncryption();
}
