// Runs the launcher's own entry function and window for the flow tests, with
// what a test needs added from outside: the test CA, message boxes
// closed with a key press, and a record of what the window showed, written
// when the flow ends the process.

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

// Runs the launcher's entry function with test hooks around it. main installs a message handler
// that keeps every debug line, registers writeRecord to run at process exit, and adds the CA named
// by LAUNCHER_TEST_CA to the default TLS configuration before the launcher builds any request. A
// startup function polls watch every 10 ms. watch finds the visible main window once and logs its
// progress bar, and presses Return on each new modal message box after a delay. writeRecord
// gathers all of this, with the window's log and labels, into JSON at LAUNCHER_TEST_RECORD.
int launcherMain(int argc, char **argv);

namespace {

QJsonArray debugLines;
QJsonArray boxes;
QJsonArray progress;
// Seconds since the epoch when watch first saw the main window visible; stays 0 if it never did.
double windowShownAt = 0;
// Guarded pointer: it turns null if the window is destroyed, so writeRecord then leaves out the
// window's fields.
QPointer<QMainWindow> window;

double now()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

const char *typeName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "debug";
    case QtInfoMsg: return "info";
    case QtWarningMsg: return "warning";
    case QtCriticalMsg: return "critical";
    case QtFatalMsg: return "fatal";
    }
    return "unknown";
}

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    debugLines.append(QJsonObject{{"type", typeName(type)},
                                  {"category", QString(context.category)},
                                  {"message", message}});
    // Each message is kept for the record and also printed on stderr as type|category|message.
    fprintf(stderr, "%s|%s|%s\n", typeName(type), context.category, qPrintable(message));
}

QJsonArray paragraphs(const QTextBrowser *view)
{
    QJsonArray result;
    // One entry per text block, that is per paragraph of the log.
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next())
        result.append(block.text());
    return result;
}

void writeRecord()
{
    QJsonObject record{{"debug", debugLines}, {"boxes", boxes}, {"progress", progress},
                       {"windowShownAt", windowShownAt}};
    if (window) {
        record["log"] = paragraphs(window->findChild<QTextBrowser *>("TextEdit"));
        record["label3"] = window->findChild<QLabel *>("label3")->text();
        record["label4"] = window->findChild<QLabel *>("label4")->text();
    }
    QFile file(qEnvironmentVariable("LAUNCHER_TEST_RECORD"));
    if (file.open(QIODevice::WriteOnly))
        file.write(QJsonDocument(record).toJson());
}

// Watches for the main window and for message boxes while the flow runs.
void watch()
{
    if (!window) {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *main = qobject_cast<QMainWindow *>(widget);
            // A window is taken only once visible, so windowShownAt marks when it appeared; after
            // that the search is skipped.
            if (main && main->isVisible()) {
                window = main;
                windowShownAt = now();
                auto *bar = main->findChild<QProgressBar *>("progressBar");
                QObject::connect(bar, &QProgressBar::valueChanged, [bar] {
                    // Each value change adds [maximum, value]; for example, a report of 1200 of
                    // 5000 bytes adds [5000, 1200].
                    progress.append(QJsonArray{bar->maximum(), bar->value()});
                });
            }
        }
    }

    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    // The property marks a box already handled, since the 10 ms poll sees the same open box again
    // and again.
    if (!box || !box->isVisible() || box->property("recorded").toBool())
        return;
    box->setProperty("recorded", true);
    boxes.append(QJsonObject{{"title", box->windowTitle()}, {"text", box->text()},
                             {"hasParent", box->parentWidget() != nullptr}, {"shownAt", now()}});
    // Unset, the box is closed after 100 ms.
    const int delay = qEnvironmentVariableIsSet("LAUNCHER_TEST_BOX_CLOSE_MS")
                          ? qEnvironmentVariableIntValue("LAUNCHER_TEST_BOX_CLOSE_MS") : 100;
    QPointer<QMessageBox> open(box);
    QTimer::singleShot(delay, [open] {
        // The box may already be gone; the guarded pointer is then null.
        if (!open)
            return;
        // Return triggers the box's OK button, which ends its exec().
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(open, &press);
        QApplication::sendEvent(open, &release);
    });
}

void startWatching()
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, watch);
    poll->start(10);
}

} // namespace

// Runs startWatching as soon as launcherMain constructs its application object.
Q_COREAPP_STARTUP_FUNCTION(startWatching)

int main(int argc, char **argv)
{
    qInstallMessageHandler(recordMessage);
    // The flow ends the process with std::exit(0), so an exit handler is where the record still
    // gets written.
    std::atexit(writeRecord);

    const QString caPath = qEnvironmentVariable("LAUNCHER_TEST_CA");
    if (!caPath.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Adds to the system's trusted CAs rather than replacing them.
        tls.addCaCertificates(QSslCertificate::fromPath(caPath));
        QSslConfiguration::setDefaultConfiguration(tls);
    }
    return launcherMain(argc, argv);
}
