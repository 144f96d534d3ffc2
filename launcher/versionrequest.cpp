#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "constants.h"
#include "flowsupport.h"

#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

namespace {

// Far above any version number. A longer reply is no version file, and held
// whole it could exhaust the memory; it is given up on once it passes this.
const qint64 maxVersionReplySize = 1024 * 1024;

// Stops taking the version reply's body once it passes the bound. Qt keeps
// no more of it waiting than that, however fast the server sends.
void boundVersionReply(QNetworkReply *reply)
{
    reply->setReadBufferSize(maxVersionReplySize + 1);
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply] {
        if (reply->bytesAvailable() > maxVersionReplySize)
            abortWithReason(reply, "the reply is larger than 1 MiB (1048576 bytes),"
                                   " too large for a version number");
    });
}

} // namespace

// Asks the server for the published version number. Redirects are not
// followed: a redirect answer fails the reply check.
void MainWindow::getlist()
{
    connect(&manager, SIGNAL(finished(QNetworkReply*)), this, SLOT(getListFinished(QNetworkReply*)));

    QNetworkRequest request;
    versionUrl = serverBaseUrl + "/win/" + "version.txt";
    request.setUrl(QUrl(versionUrl, QUrl::TolerantMode));
    request.setRawHeader("User-Agent", "Tallyframe update request");
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());

    // The version reply reports no progress: it has one timer period in all.
    timer->start();
    boundVersionReply(manager.get(request));
}

void MainWindow::getListFinished(QNetworkReply *reply)
{
    if (!netHandleError(reply, versionUrl)) {
        reply->abort();
        return;
    }

    // From now on finished replies are downloads.
    routeFinishedTo(&manager, this, SLOT(downloadFinished(QNetworkReply*)));

    // Stops at a zero byte and drops a UTF-8 signature; the flow reads the number.
    ui->label4->setText(QString(reply->readAll()));
}
