// minidownload URL OUTPUT
//
// The least a download on the launcher's network stack costs: one
// QNetworkAccessManager GET, waited for the way the launcher waits (events
// processed in a loop while a 10 s inactivity timer runs, the timer restarted
// by each progress report), then the body read at once and written at once
// through a temporary file put in the target's place, as the launcher does.
// The benchmark compares the launcher's download with this; it reads the
// time printed once the file is written (seconds since 1970).
//
// TLS uses the default configuration, so the system trust store decides;
// run it under scripts/with-trusted-ca.sh to trust a local CA.

#include <QCoreApplication>
#include <QDateTime>
#include <QSaveFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "minidownload: %s\n", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: minidownload URL OUTPUT\n");
        return 2;
    }
    const QUrl url(QString::fromLocal8Bit(argv[1]), QUrl::TolerantMode);
    const QString output = QString::fromLocal8Bit(argv[2]);

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());

    QTimer timer;
    timer.setInterval(10000);
    timer.setSingleShot(true);

    QNetworkReply *reply = manager.get(request);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &timer,
                     [&timer](qint64, qint64) { timer.start(); });
    QObject::connect(reply, &QNetworkReply::finished, &timer, &QTimer::stop);
    timer.start();
    while (timer.isActive())
        QCoreApplication::processEvents();

    if (reply->isRunning()) {
        reply->abort();
        return fail("no data for 10 s from " + url.toString());
    }
    if (reply->error() != QNetworkReply::NoError)
        return fail(reply->errorString());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200)
        return fail(QString("HTTP status %1 from %2").arg(status).arg(url.toString()));

    const QByteArray body = reply->readAll();
    // Written the way the launcher writes a download: beside the target, then
    // put in its place, so both pay for the same flush to disk.
    QSaveFile file(output);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() || !file.commit())
        return fail("cannot write " + output + ": " + file.errorString());
    std::printf("%lld bytes written at %.3f\n", static_cast<long long>(body.size()),
                QDateTime::currentMSecsSinceEpoch() / 1000.0);
    return 0;
}
