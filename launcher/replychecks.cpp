#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "flowsupport.h"

#include <QNetworkRequest>
#include <QTimer>

// The inactivity timer measures silence: each request starts it, each
// progress report restarts it, and a finished reply or its timeout stops it.
// A network wait processes events for as long as it is active.

void MainWindow::updateProgress(qint64 read, qint64 total)
{
    // Outside a wait the report belongs to a reply given up on after a
    // time-out: it must neither move the bar nor start a new count.
    if (!timer->isActive())
        return;

    // The bar holds ints; sizes of 2 GiB and more show as their low 32 bits.
    ui->progressBar->setMaximum(static_cast<int>(total));
    ui->progressBar->setValue(static_cast<int>(read));
    timer->start();
}

bool MainWindow::netHandleError(QNetworkReply *reply, QString urlDownload)
{
    timer->stop();
    if (reply->error() != QNetworkReply::NoError)
        errorMessage = tr("Download of ") + urlDownload + tr(" failed: ") + failureReason(reply);
    else if (isHttpRedirect(reply))
        errorMessage = tr("HTTP redirect while attempting download of ") + urlDownload;
    else
        return true;

    ui->TextEdit->append("network timeout.");
    networkTimeout();
    return false;
}

void MainWindow::networkTimeout()
{
    timer->stop();
    // A failure reported earlier keeps its text; only silence gets this one.
    if (errorMessage.isEmpty())
        errorMessage = "Network timeout. Please check your network and try again.";
    disconnect(&manager, SIGNAL(finished(QNetworkReply*)), nullptr, nullptr);
    showInformation(this, "Network Error", errorMessage);
}

bool MainWindow::isHttpRedirect(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status == 301 || status == 302 || status == 303
        || status == 305 || status == 307 || status == 308;
}
