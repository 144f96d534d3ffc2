#include "flowsupport.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>
#include <QTimer>
#include <QWindow>

namespace {

// A message box whose window can be created before it is shown.
class InformationBox : public QMessageBox
{
public:
    using QMessageBox::QMessageBox;
    using QMessageBox::create;
};

// Set on a reply that the flow aborted itself, with the reason why.
const char abortReasonProperty[] = "abortReason";

// Why the body just read is not the whole body, or an empty text. readAll
// gives up on a body too large for one array (2 GiB and more) and leaves
// it in the reply.
QString incompleteRead(const QIODevice *reply, const QByteArray &body)
{
    const qint64 left = reply->bytesAvailable();
    if (left > 0)
        return QString("the download could not be read whole: %1 bytes read, %2 left")
            .arg(body.size()).arg(left);

    const auto *networkReply = qobject_cast<const QNetworkReply *>(reply);
    const QVariant announced = networkReply
        ? networkReply->header(QNetworkRequest::ContentLengthHeader) : QVariant();
    if (announced.isValid() && announced.toLongLong() != body.size())
        return QString("the download has %1 bytes where %2 were announced")
            .arg(body.size()).arg(announced.toLongLong());
    return QString();
}

} // namespace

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

QString saveWholeBody(QIODevice *reply, QSaveFile *file)
{
    // Without a commit the save file leaves the target as it was.
    const QByteArray body = reply->readAll();
    const QString incomplete = incompleteRead(reply, body);
    if (!incomplete.isEmpty())
        return incomplete;

    // A short write sets no error; writing the rest then tells why (a full disk).
    qint64 written = 0;
    while (written < body.size()) {
        const qint64 count = file->write(body.constData() + written, body.size() - written);
        if (count <= 0)
            break;
        written += count;
    }
    if (written != body.size() || !file->commit())
        return file->errorString();
    return QString();
}

void abortWithReason(QNetworkReply *reply, const QString &reason)
{
    // Set first: the abort emits the reply's finished signal at once.
    reply->setProperty(abortReasonProperty, reason);
    reply->abort();
}

QString failureReason(const QNetworkReply *reply)
{
    const QString reason = reply->property(abortReasonProperty).toString();
    return reason.isEmpty() ? reply->errorString() : reason;
}

QString downloadFolderText(const QString &dataFolder)
{
    QString text = dataFolder;
    if (text.size() > 2 && text.at(1) == QLatin1Char(':') && text.at(2) == QLatin1Char('/')
        && text.at(0).isLetter())
        text[0] = text.at(0).toLower();
    return text;
}

void showInformation(QWidget *parent, const QString &title, const QString &text)
{
    InformationBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    box.create();
    const QWindow *window = box.windowHandle();
    if (!window || !window->handle()) {
        qWarning() << "could not show the message box" << title << text;
        return;
    }
    box.exec();
}

void startDetached(const QString &executablePath)
{
    // The path is the program itself, not a command line to be split again,
    // so blanks, quotes and the like in the home folder stay part of it.
    QProcess::startDetached(executablePath, QStringList());
}
