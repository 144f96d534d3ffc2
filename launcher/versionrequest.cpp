#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "constants.h"
#include "flowsupport.h"

#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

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
    manager.get(request);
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
