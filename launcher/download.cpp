#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "constants.h"
#include "flowsupport.h"

#include <QDebug>
#include <QFile>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <cstdlib>

namespace {

// The target a download's reply was requested for. A reply that finishes
// after its wait has ended (a time-out) carries another target than the
// download in flight, or none at all (the version reply), and is ignored.
const char targetProperty[] = "downloadTarget";

// Set on a download's reply once its whole body is in the target file.
const char savedProperty[] = "savedToTarget";

// Set on a download's reply once its target is open: a failure after that
// is a failed write, not a failed open.
const char openedProperty[] = "targetOpened";

// The second half of the "File Saving Error" message for a reply that was
// not written to its target.
QString saveFailure(const QObject *reply, const QString &target, const QString &error)
{
    if (reply->property(openedProperty).toBool())
        return "Could not write " + target + ": " + error;
    return "Could not open " + target + " for writing: " + error;
}

} // namespace

void MainWindow::downloadFinished(QNetworkReply *reply)
{
    const QString target = reply->property(targetProperty).toString();
    if (target.isEmpty() || target != targetFile)
        return;

    timer->stop();
    if (reply->error() == QNetworkReply::NoError && !isHttpRedirect(reply)) {
        if (saveReplyToFile(targetFile, reply))
            reply->setProperty(savedProperty, true);
        else
            ui->TextEdit->append("File Saving Error" + saveFailure(reply, targetFile, fileError));
    }
    disconnect(&manager, SIGNAL(finished(QNetworkReply*)), nullptr, nullptr);
    ui->TextEdit->append("downloadFinished ...\n");
}

// Writes the body beside the target and puts it in the target's place only
// once all of it was read and written, so a failure leaves the old file intact.
bool MainWindow::saveReplyToFile(const QString &fileName, QIODevice *reply)
{
    ui->TextEdit->append("saving " + fileName);
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        fileError = file.errorString();
        ui->TextEdit->append("file open error " + fileError);
        return false;
    }

    reply->setProperty(openedProperty, true);
    const QString error = saveWholeBody(reply, &file);
    if (!error.isEmpty()) {
        fileError = error;
        ui->TextEdit->append("file write error " + fileError);
        return false;
    }

    ui->progressBar->setValue(0);
    return true;
}

// Downloads the executable and, once it is written, the server's version
// file, then starts the executable and ends the process.
void MainWindow::downloadNewVersion(const QUrl &dataFolder)
{
    timer->stop();
    // A local-file URL gives the folder back exactly, "%" and "#" included.
    const QString folderText = downloadFolderText(dataFolder.toLocalFile());
    const QString fileName = appExeName + ".exe";
    routeFinishedTo(&manager, this, SLOT(downloadFinished(QNetworkReply*)));

    QNetworkRequest request;
    const QString exeUrl = serverBaseUrl + "/win/" + "/" + fileName;
    request.setUrl(QUrl(exeUrl, QUrl::TolerantMode));
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    ui->TextEdit->append("requesting " + exeUrl + "\n");
    request.setRawHeader("User-Agent", "app request");

    // One download: sent with the timer just started, its progress shown,
    // then the network wait. The reply carries its target, so that a late
    // end of it is never written to the target of a later download.
    const auto fetch = [this, &request](const QString &target) {
        targetFile = target;
        timer->start();
        QNetworkReply *reply = manager.get(request);
        reply->setProperty(targetProperty, targetFile);
        connect(reply, SIGNAL(downloadProgress(qint64, qint64)), this, SLOT(updateProgress(qint64, qint64)));
        waitWhileActive(timer);
        return reply;
    };

    const QNetworkReply *exeReply = fetch(folderText + fileName);
    QFile::setPermissions(targetFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                      | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                      | QFileDevice::ExeOther);

    const QString folder = dataFolderPath();

    // The local version file names the installed executable: it changes only
    // when this run has replaced the executable, or the next start would
    // take a failed update for a finished one.
    if (exeReply->property(savedProperty).toBool()) {
        routeFinishedTo(&manager, this, SLOT(downloadFinished(QNetworkReply*)));
        request.setUrl(QUrl(versionUrl, QUrl::TolerantMode));
        request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
        request.setRawHeader("User-Agent", "version.txt request");
        fetch(folder + "version.txt");
    }

    const QString launchPath = folder + fileName;
    qDebug() << "launching " << launchPath;
    ui->TextEdit->append("launching  " + fileName);
    startDetached(launchPath);
    std::exit(0);
}
