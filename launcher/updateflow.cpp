#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "constants.h"
#include "flowsupport.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTextStream>
#include <QUrl>

#include <cstdlib>
#include <exception>

namespace {

// Makes sure the data folder exists; a failure is reported and the flow goes on.
void checkDataFolder(QWidget *window, QTextEdit *log, const QString &folder)
{
    QDir dir(folder);
    QString message;
    if (dir.exists()) {
        message = "path exists.";
        qDebug() << message;
        log->append(message);
        return;
    }

    message = "creating " + folder;
    qDebug() << message;
    log->append(message + "\n");
    if (!dir.mkpath(folder)) {
        message = "can not create " + folder;
        qDebug() << message;
        log->append(message);
        showInformation(window, "error", "can not create " + folder);
    }
}

// The first line of the local version file; "0000" when there is none.
QString installedVersion(const QString &folder)
{
    // A missing file is an OpenError and reads as no version at all.
    QFile versionFile(folder + "version.txt");
    if (!versionFile.open(QIODevice::ReadOnly) && versionFile.error() != QFileDevice::OpenError)
        showInformation(nullptr, "error", versionFile.errorString());
    QTextStream stream(&versionFile);
    const QString line = stream.readLine();
    versionFile.close();
    return line.isEmpty() ? QString("0000") : line;
}

} // namespace

// The update flow: folder check, installed and published versions, then
// either the download step or the launch. Every road ends in exit(0).
void MainWindow::start()
{
    const QString folder = dataFolderPath();
    QString message = "checking path " + folder;
    qDebug() << message << "\n";
    ui->TextEdit->append(message + "\n");

    try {
        checkDataFolder(this, ui->TextEdit, folder);
    } catch (const std::exception &e) {
        showInformation(this, "creating path", e.what());
    }

    ui->label3->setText(installedVersion(folder));
    getlist();
    waitWhileActive(timer);

    if (ui->label3->text().toInt() < ui->label4->text().toInt()) {
        message = "Found new version";
        ui->TextEdit->append(message);
        qDebug() << message;
        downloadNewVersion(QUrl::fromLocalFile(folder)); // ends the process
    } else {
        message = "version is current";
        ui->TextEdit->append(message);
        qDebug() << message;
        message = "launching";
        ui->TextEdit->append(message);
        startDetached(folder + appExeName + ".exe");
        std::exit(0);
    }
}
