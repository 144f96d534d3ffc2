#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "constants.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QNetworkRequest>
#include <QProcess>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <cstdlib>

namespace {

// Set on a download's reply once its whole body is in the target file.
const char savedProperty[] = "savedToTarget";

// A reply still running after its wait has timed out. It is stopped so that
// its late end can never be written to the target of a later download.
void discardIfRunning(QNetworkReply *reply)
{
    if (reply->isRunning()) {
        QObject::disconnect(reply, SIGNAL(downloadProgress(qint64, qint64)), nullptr, nullptr);
        reply->abort();
    }
}

} // namespace

void MainWindow::downloadFinished(QNetworkReply *reply)
{
    timer->stop();
    if (reply->error() == QNetworkReply::NoError && !isHttpRedirect(reply)) {
        if (saveReplyToFile(targetFile, reply))
            reply->setProperty(savedProperty, true);
        else
            ui->TextEdit->append("File Saving Error" + QString("Could not open ") + targetFile
                                 + " for writing: " + fileError);
    }
    disconnect(&manager, SIGNAL(finished(QNetworkReply*)), nullptr, nullptr);
    ui->TextEdit->append("downloadFinished ...\n");
}

// Writes the body beside the target and puts it in the target's place only
// once all of it is written, so a failed write leaves the old file intact.
bool MainWindow::saveReplyToFile(const QString &fileName, QIODevice *reply)
{
    ui->TextEdit->append("saving " + fileName);
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        fileError = file.errorString();
        ui->TextEdit->append("file open error " + fileError);
        return false;
    }

    // A short write sets no error; writing the rest then tells why (a full disk).
    const QByteArray body = reply->readAll();
    qint64 written = 0;
    while (written < body.size()) {
        const qint64 count = file.write(body.constData() + written, body.size() - written);
        if (count <= 0)
            break;
        written += count;
    }
    if (written != body.size() || !file.commit()) {
        fileError = file.errorString();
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
    const QString folderText = dataFolder.toLocalFile();
    const QString fileName = appExeName + ".exe";

    disconnect(&manager, SIGNAL(finished(QNetworkReply*)), nullptr, nullptr);
    connect(&manager, SIGNAL(finished(QNetworkReply*)), this, SLOT(downloadFinished(QNetworkReply*)));

    QNetworkRequest request;
    const QString exeUrl = serverBaseUrl + "/win/" + "/" + fileName;
    request.setUrl(QUrl(exeUrl, QUrl::TolerantMode));
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    ui->TextEdit->append("requesting " + exeUrl + "\n");
    request.setRawHeader("User-Agent", "app request");
    targetFile = folderText + fileName;

    timer->start();
    QNetworkReply *exeReply = manager.get(request);
    connect(exeReply, SIGNAL(downloadProgress(qint64, qint64)), this, SLOT(updateProgress(qint64, qint64)));
    while (timer->isActive())
        QCoreApplication::processEvents();
    discardIfRunning(exeReply);

    QFile::setPermissions(targetFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                      | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                      | QFileDevice::ExeOther);

    const QString folder = dataFolderPath();

    // The local version file names the installed executable: it changes only
    // when this run has replaced the executable, or the next start would
    // take a failed update for a finished one.
    if (exeReply->property(savedProperty).toBool()) {
        disconnect(&manager, SIGNAL(finished(QNetworkReply*)), nullptr, nullptr);
        connect(&manager, SIGNAL(finished(QNetworkReply*)), this, SLOT(downloadFinished(QNetworkReply*)));

        request.setUrl(QUrl(versionUrl, QUrl::TolerantMode));
        request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
        request.setRawHeader("User-Agent", "version.txt request");
        targetFile = folder + "version.txt";

        timer->start();
        QNetworkReply *versionReply = manager.get(request);
        connect(versionReply, SIGNAL(downloadProgress(qint64, qint64)), this, SLOT(updateProgress(qint64, qint64)));
        while (timer->isActive())
            QCoreApplication::processEvents();
        discardIfRunning(versionReply);
    }

    const QString launchPath = folder + fileName;
    qDebug() << "launching " << launchPath;
    ui->TextEdit->append("launching  " + fileName);

    QStringList command = QProcess::splitCommand("\"" + launchPath + "\"");
    QProcess::startDetached(command.takeFirst(), command);
    std::exit(0);
}
