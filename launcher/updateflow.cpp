#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "constants.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <exception>

// The update flow: folder check, installed and published versions, then
// either the download step or the launch. Every road ends in exit(0).
void MainWindow::start()
{
    const QString folder = dataFolderPath();
    QString message = "checking path " + folder;
    qDebug() << message << "\n";
    ui->TextEdit->append(message + "\n");

    try {
        QDir dir(folder);
        if (dir.exists()) {
            message = "path exists.";
            qDebug() << message;
            ui->TextEdit->append(message);
        } else {
            message = "creating " + folder;
            qDebug() << message;
            ui->TextEdit->append(message + "\n");
            if (!dir.mkpath(folder)) {
                message = "can not create " + folder;
                qDebug() << message;
                ui->TextEdit->append(message);
                QMessageBox::information(this, "error", "can not create " + folder);
            }
        }
    } catch (const std::exception &e) {
        QMessageBox::information(this, "creating path", e.what());
    }

    // A missing file is an OpenError and reads as no version at all.
    QFile versionFile(folder + "version.txt");
    if (!versionFile.open(QIODevice::ReadOnly) && versionFile.error() != QFileDevice::OpenError)
        QMessageBox::information(nullptr, "error", versionFile.errorString());
    QTextStream stream(&versionFile);
    QString line = stream.readLine();
    versionFile.close();
    if (line.isEmpty())
        line = "0000";
    ui->label3->setText(line);

    getlist();
    while (timer->isActive())
        QCoreApplication::processEvents();

    if (ui->label3->text().toInt() < ui->label4->text().toInt()) {
        message = "Found new version";
        ui->TextEdit->append(message);
        qDebug() << message;
        // A local-file URL gives the folder back exactly, "%" and "#" included.
        downloadNewVersion(QUrl::fromLocalFile(folder));
        return;
    }

    message = "version is current";
    ui->TextEdit->append(message);
    qDebug() << message;
    message = "launching";
    ui->TextEdit->append(message);

    // The quoted path stays one program name when the home folder has blanks.
    QStringList command = QProcess::splitCommand("\"" + folder + appExeName + ".exe\"");
    QProcess::startDetached(command.takeFirst(), command);
    std::exit(0);
}
