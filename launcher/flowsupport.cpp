#include "flowsupport.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QStringList>
#include <QTimer>

void waitWhileActive(const QTimer *timer)
{
    while (timer->isActive())
        QCoreApplication::processEvents();
}

void routeFinishedTo(QNetworkAccessManager *manager, QObject *receiver, const char *slot)
{
    QObject::disconnect(manager, SIGNAL(finished(QNetworkReply*)), nullptr, nullptr);
    QObject::connect(manager, SIGNAL(finished(QNetworkReply*)), receiver, slot);
}

void startDetached(const QString &executablePath)
{
    // The quoted path stays one program name when the home folder has blanks.
    QStringList command = QProcess::splitCommand("\"" + executablePath + "\"");
    QProcess::startDetached(command.takeFirst(), command);
}
