/*
 * Unit tests for the launcher's main window and the free helpers it uses: centring, the form built
 * by setupUi, the state of a newly built window, the icon resource, the constants, the window's
 * own slot table, the reply checks, progress reports, saving a whole reply body and the download
 * folder text. The window's slots are private, so the tests reach them by name through
 * QMetaObject::invokeMethod. A BoxCloser answers every message box so a test never blocks on one,
 * and keeps what each box said. initTestCase points HOME at a temporary folder before any window
 * exists and arms an exit hook, which cleanupTestCase disarms after the last test.
 */
#include "constants.h"
#include "fakereply.h"
#include "flowsupport.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"
#include "windowplacement.h"

#include <QApplication>
#include <QDir>
#include <QImageReader>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaMethod>
#include <QProgressBar>
#include <QResource>
#include <QSaveFile>
#include <QScreen>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QtTest>

#include <cstdlib>
#include <memory>

namespace {

// Set only by cleanupTestCase; read by the exit handler to tell a normal end from an exit() in the
// middle of a test.
bool testsFinished = false;

// The update flow ends the process with exit(0); in this program that would
// look like success, so an exit before the last test is turned into a failure.
void failIfEndedEarly()
{
    // std::_Exit ends the process at once with status 3, without running the remaining exit
    // handlers or destructors, so the early end cannot be reported as a pass.
    if (!testsFinished) {
        fprintf(stderr, "FAIL: the process was ended before the tests finished\n");
        std::_Exit(3);
    }
}

// What one message box showed; hasParent tells whether the box was opened over a parent widget
// rather than on its own.
struct Box
{
    QString title;
    QString text;
    bool hasParent;
};

// Closes every message box that opens, with an Enter key press, and keeps
// what it showed.
class BoxCloser : public QObject
{
public:
    // A 20 ms poll works even while a box is open, because a modal box runs its own event loop and
    // that loop keeps firing this timer.
    BoxCloser()
    {
        connect(&poll, &QTimer::timeout, this, &BoxCloser::closeOpenBox);
        poll.start(20);
    }
    QList<Box> boxes;

private:
    // Only a visible QMessageBox that is the active modal widget is recorded and closed; any other
    // modal widget is left alone.
    void closeOpenBox()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        boxes.append({box->windowTitle(), box->text(), box->parentWidget() != nullptr});
        // Enter triggers the box's default button, which ends its modal loop and returns control
        // to the code that opened it.
        QTest::keyClick(box, Qt::Key_Enter);
    }
    QTimer poll;
};

// One entry per text block, so each line written to the log view is one list item; an empty
// document still has one block and gives a single empty string.
QStringList paragraphs(const QTextBrowser *view)
{
    QStringList result;
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next())
        result.append(block.text());
    return result;
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void placement_data();
    void placement();
    void placementOnRealScreen();

    void formAfterSetupUi();
    void formKeepsExistingObjectName();
    void formGeometries_data();
    void formGeometries();
    void windowAfterConstruction();
    void icon();
    void iconResource();
    void startIsScheduledNotCalled();
    void constants();

    void metaObject();
    void metaCast();

    void replyTest_data();
    void replyTest();
    void replyErrorTakesPrecedenceOverRedirect();
    void timeoutKeepsEarlierFailureText();
    void progress_data();
    void progress();
    void progressRestartsTheWait();
    void progressOutsideAWaitIsIgnored();

    void savedBody_data();
    void savedBody();

    void downloadFolder_data();
    void downloadFolder();

private:
    // A temporary folder used as HOME for the whole run, removed when the test object is
    // destroyed.
    QTemporaryDir home;
};

void TestMainWindow::initTestCase()
{
    // Armed first, so that even an exit() during the remaining set-up is reported as a failure.
    std::atexit(failIfEndedEarly);
    QVERIFY(home.isValid());
    // Set before any MainWindow is built, so any folders derived from HOME, such as the AppData
    // checked in startIsScheduledNotCalled, land inside the temporary folder.
    qputenv("HOME", home.path().toLocal8Bit());
}

void TestMainWindow::cleanupTestCase()
{
    testsFinished = true;
}

void TestMainWindow::placement_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("topLeft");

    // The offsets come from the form's 282 by 278, not from the final 280 by 280.
    QTest::newRow("1920x1040 at origin") << QRect(0, 0, 1920, 1040) << QPoint(818, 380);
    // (-1920 + -1) / 2 rounds toward zero to -960, not -961.
    QTest::newRow("screen left of primary") << QRect(-1920, 0, 1920, 1040) << QPoint(-1101, 380);
    // The expected points match centre minus half the size, with the centre taken as (left +
    // right) / 2 over inclusive edges: here right is 900, (100 + 900) / 2 = 500, 500 - 141 = 359;
    // bottom is 650, (50 + 650) / 2 = 350, 350 - 139 = 211.
    QTest::newRow("odd size with offset") << QRect(100, 50, 801, 601) << QPoint(359, 211);
}

void TestMainWindow::placement()
{
    QFETCH(QRect, available);
    QFETCH(QPoint, topLeft);
    // The size passed is the form's 282 by 278, as the first row's comment states.
    QCOMPARE(centredPosition(available, QSize(282, 278)), topLeft);
}

void TestMainWindow::placementOnRealScreen()
{
    // The window places itself on the primary screen, so the exact point is known only for this
    // one available area.
    if (QGuiApplication::primaryScreen()->availableGeometry() != QRect(0, 0, 1920, 1040))
        QSKIP("needs a 1920x1040 screen (run under the test X server)");
    MainWindow window;
    QCOMPARE(window.pos(), QPoint(818, 380));
    // Placed from the form's size but then sized 280 by 280, which is why the point is 818, 380
    // and not the centre of a 280 by 280 box.
    QCOMPARE(window.size(), QSize(280, 280));
}

void TestMainWindow::formAfterSetupUi()
{
    QMainWindow window;
    Ui::MainWindow form;
    form.setupUi(&window);

    QCOMPARE(window.objectName(), QString("MainWindow"));
    QCOMPARE(window.size(), QSize(282, 278));
    QCOMPARE(window.windowTitle(), QString("Launcher"));
    QCOMPARE(window.centralWidget(), form.centralwidget);

    QCOMPARE(form.label1->text(), QString("Current Version"));
    QCOMPARE(form.label2->text(), QString("New Version"));
    QCOMPARE(form.label3->text(), QString("0"));
    QCOMPARE(form.label4->text(), QString("0"));
    QCOMPARE(int(form.label1->alignment()), 0x42);
    QCOMPARE(int(form.label2->alignment()), 0x42);
    QCOMPARE(int(form.label3->alignment()), 0x41);
    QCOMPARE(int(form.label4->alignment()), 0x41);

    QCOMPARE(form.progressBar->value(), 0);
    QCOMPARE(form.progressBar->minimum(), 0);
    QCOMPARE(form.progressBar->maximum(), 100);
    // The log view starts empty and read-only; lines are added by the window, not typed.
    QVERIFY(form.TextEdit->document()->isEmpty());
    QVERIFY(form.TextEdit->isReadOnly());

    // Only the family is set; size, weight and style are the application's.
    const QFont font = window.font();
    const QFont appFont = QApplication::font();
    QCOMPARE(font.family(), QString("Ubuntu"));
    QCOMPARE(font.pointSizeF(), appFont.pointSizeF());
    QCOMPARE(font.weight(), appFont.weight());
    QCOMPARE(font.style(), appFont.style());
    QCOMPARE(form.label3->font().family(), QString("Ubuntu"));

    // No menu, tool or status bar and no layout on the central widget: children sit at fixed
    // geometries, which is what lets formGeometries compare exact rectangles.
    QVERIFY(window.findChildren<QMenuBar *>().isEmpty());
    QVERIFY(window.findChildren<QToolBar *>().isEmpty());
    QVERIFY(window.findChildren<QStatusBar *>().isEmpty());
    QVERIFY(!window.centralWidget()->layout());
}

void TestMainWindow::formKeepsExistingObjectName()
{
    QMainWindow window;
    window.setObjectName("Named");
    Ui::MainWindow form;
    form.setupUi(&window);
    QCOMPARE(window.objectName(), QString("Named"));
}

void TestMainWindow::formGeometries_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry");

    // Each row gives a child's class, its parent's object name and the geometry the form assigns
    // to it.
    QTest::newRow("centralwidget") << "centralwidget" << "QWidget" << "MainWindow" << QRect(0, 0, 276, 271);
    QTest::newRow("TextEdit") << "TextEdit" << "QTextBrowser" << "centralwidget" << QRect(10, 10, 256, 192);
    QTest::newRow("progressBar") << "progressBar" << "QProgressBar" << "centralwidget" << QRect(20, 250, 241, 20);
    QTest::newRow("label1") << "label1" << "QLabel" << "centralwidget" << QRect(20, 205, 111, 17);
    QTest::newRow("label2") << "label2" << "QLabel" << "centralwidget" << QRect(20, 227, 111, 17);
    QTest::newRow("label3") << "label3" << "QLabel" << "centralwidget" << QRect(140, 205, 66, 17);
    QTest::newRow("label4") << "label4" << "QLabel" << "centralwidget" << QRect(140, 227, 66, 17);
}

void TestMainWindow::formGeometries()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);

    // Checked before the window is shown: afterwards the main window's
    // layout sizes the central widget to the client area.
    QMainWindow window;
    Ui::MainWindow form;
    form.setupUi(&window);
    // findChild searches all descendants by object name; QVERIFY returns before a missing widget
    // would be dereferenced.
    auto *widget = window.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(QString(widget->metaObject()->className()), className);
    QCOMPARE(widget->parent()->objectName(), parentName);
    QCOMPARE(widget->geometry(), geometry);
}

void TestMainWindow::windowAfterConstruction()
{
    MainWindow window;
    // The title ends with appVersion, checked in constants, and the size differs from the form's
    // 282 by 278, so the constructor resizes the window.
    QCOMPARE(window.windowTitle(), QString("Tallyframe Launcher-Updater v1.0.1.1"));
    QCOMPARE(window.size(), QSize(280, 280));

    auto *log = window.findChild<QTextBrowser *>("TextEdit");
    // The constructor writes exactly one line; startIsScheduledNotCalled relies on this as the
    // sign that start() has not run.
    QCOMPARE(paragraphs(log), QStringList{"working ..."});
    QCOMPARE(window.findChild<QProgressBar *>("progressBar")->value(), 0);
    QCOMPARE(window.findChild<QLabel *>("label3")->text(), QString("0"));
    QCOMPARE(window.findChild<QLabel *>("label4")->text(), QString("0"));

    // The inactivity timer exists, ten seconds, repeating, not running.
    const QList<QTimer *> timers = window.findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(timers.size(), 1);
    QCOMPARE(timers.first()->interval(), 10000);
    QVERIFY(!timers.first()->isSingleShot());
    QVERIFY(!timers.first()->isActive());
}

void TestMainWindow::icon()
{
    // The application icon is cleared first, so a non-null icon afterwards shows that constructing
    // the window sets it, not an earlier test.
    QApplication::setWindowIcon(QIcon());
    MainWindow window;
    for (const QIcon &icon : {QApplication::windowIcon(), window.windowIcon()}) {
        QVERIFY(!icon.isNull());
        QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(96, 96)});
    }
}

void TestMainWindow::iconResource()
{
    // No slash after the colon: resolved from the root of the resource tree.
    QImageReader reader(":images/icon");
    QCOMPARE(reader.format(), QByteArray("ico"));
    QCOMPARE(reader.size(), QSize(96, 96));
    QCOMPARE(reader.imageCount(), 1);

    // The images folder of the resource tree holds only this one entry.
    QCOMPARE(QDir(":/images").entryList(), QStringList{"icon"});
    QResource resource(":images/icon");
    QVERIFY(resource.isValid());
    QCOMPARE(resource.compressionAlgorithm(), QResource::ZlibCompression);
    // The icon is stored compressed with zlib and expands to 38078 bytes.
    QCOMPARE(resource.uncompressedSize(), qint64(38078));
}

void TestMainWindow::startIsScheduledNotCalled()
{
    // start() writes "checking path ..." first; neither the constructor
    // nor show() may run it.
    auto window = std::make_unique<MainWindow>();
    auto *log = window->findChild<QTextBrowser *>("TextEdit");
    window->show();
    // The 500 ms wait runs the event loop; the checks then require that nothing during it wrote to
    // the log or created AppData under the temporary HOME.
    QTest::qWait(500);
    QCOMPARE(paragraphs(log), QStringList{"working ..."});
    QVERIFY(!QDir(home.filePath("AppData")).exists());
}

void TestMainWindow::constants()
{
    QCOMPARE(iconName, QString("icon"));
    QCOMPARE(appFolderName, QString("Tallyframe"));
    QCOMPARE(appExeName, QString("Tallyframe"));
    QCOMPARE(appVersion, QString("v1.0.1.1"));
    // Only the scheme and the final path of the server address are fixed, not its host.
    QVERIFY(serverBaseUrl.startsWith("https://"));
    QVERIFY(serverBaseUrl.endsWith("/Downloads/Tallyframe"));
}

void TestMainWindow::metaObject()
{
    const QMetaObject &meta = MainWindow::staticMetaObject;
    QCOMPARE(QString(meta.className()), QString("MainWindow"));
    QCOMPARE(meta.superClass(), &QMainWindow::staticMetaObject);

    // In declaration order: the methods from methodOffset onward are the class's own, so the count
    // check below shows there are no other own signals, slots or invokable methods.
    const QStringList expected{
        "start()", "getlist()", "getListFinished(QNetworkReply*)",
        "downloadFinished(QNetworkReply*)", "updateProgress(qlonglong,qlonglong)",
        "netHandleError(QNetworkReply*,QString)", "networkTimeout()",
        "isHttpRedirect(QNetworkReply*)"};
    QCOMPARE(meta.methodCount() - meta.methodOffset(), expected.size());
    // Equal count and offset means the class adds no properties, enums or class info of its own.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());
    QCOMPARE(meta.classInfoCount(), meta.classInfoOffset());
    QCOMPARE(meta.constructorCount(), 0);

    const int replyType = qMetaTypeId<QNetworkReply *>();
    for (int i = 0; i < expected.size(); ++i) {
        const QMetaMethod method = meta.method(meta.methodOffset() + i);
        QCOMPARE(QString(method.methodSignature()), expected.at(i));
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        // Reply parameters must use the registered QNetworkReply* type, which the queued and
        // invokeMethod calls in the tests below need.
        if (expected.at(i).contains("QNetworkReply*"))
            QCOMPARE(method.parameterType(0), replyType);
    }
    // Only these two slots are checked for a bool result; the tests below read it through
    // Q_RETURN_ARG.
    QCOMPARE(meta.method(meta.indexOfSlot("netHandleError(QNetworkReply*,QString)")).returnType(),
             int(QMetaType::Bool));
    QCOMPARE(meta.method(meta.indexOfSlot("isHttpRedirect(QNetworkReply*)")).returnType(),
             int(QMetaType::Bool));
}

void TestMainWindow::metaCast()
{
    MainWindow window;
    // The class's own name gives back the object; the base class name gives the QMainWindow part;
    // a null or unrelated name gives null.
    QCOMPARE(window.qt_metacast("MainWindow"), static_cast<void *>(&window));
    QCOMPARE(window.qt_metacast("QMainWindow"), static_cast<void *>(static_cast<QMainWindow *>(&window)));
    QCOMPARE(window.qt_metacast(nullptr), static_cast<void *>(nullptr));
    QCOMPARE(window.qt_metacast("QTextBrowser"), static_cast<void *>(nullptr));
    QCOMPARE(qobject_cast<MainWindow *>(static_cast<QObject *>(&window)), &window);
}

void TestMainWindow::replyTest_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("passes");

    // Status 0 leaves the status attribute unset, as FakeReply sets it only when non-zero.
    QTest::newRow("no status") << 0 << true;
    for (int status : {200, 300, 304, 306, 309})
        QTest::addRow("%d", status) << status << true;
    // These six codes count as redirects; 300, 304, 306 and 309 in the row above do not, though
    // they are also in the 3xx range.
    for (int status : {301, 302, 303, 305, 307, 308})
        QTest::addRow("%d", status) << status << false;
}

void TestMainWindow::replyTest()
{
    QFETCH(int, status);
    QFETCH(bool, passes);

    MainWindow window;
    BoxCloser closer;
    FakeReply reply(status, QNetworkReply::NoError, QString());
    const QString url = "https://localhost/Downloads/Tallyframe/win/version.txt";

    // Both results start at the opposite of the expected answer, so a call that never writes its
    // return value fails the comparison.
    bool redirect = !passes;
    QVERIFY(QMetaObject::invokeMethod(&window, "isHttpRedirect", Q_RETURN_ARG(bool, redirect),
                                      Q_ARG(QNetworkReply *, &reply)));
    QCOMPARE(redirect, !passes);

    bool result = !passes;
    QVERIFY(QMetaObject::invokeMethod(&window, "netHandleError", Q_RETURN_ARG(bool, result),
                                      Q_ARG(QNetworkReply *, &reply), Q_ARG(QString, url)));
    QCOMPARE(result, passes);

    auto *log = window.findChild<QTextBrowser *>("TextEdit");
    if (passes) {
        QVERIFY(closer.boxes.isEmpty());
        QCOMPARE(paragraphs(log), QStringList{"working ..."});
    } else {
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.first().title, QString("Network Error"));
        QCOMPARE(closer.boxes.first().text, "HTTP redirect while attempting download of " + url);
        QVERIFY(closer.boxes.first().hasParent);
        // A redirect shows one box over the window and adds "network timeout." to the log.
        QCOMPARE(paragraphs(log), (QStringList{"working ...", "network timeout."}));
    }
}

void TestMainWindow::replyErrorTakesPrecedenceOverRedirect()
{
    MainWindow window;
    BoxCloser closer;
    // The reply carries both a redirect status and an error; the error text is what the box shows.
    FakeReply reply(302, QNetworkReply::ContentNotFoundError, "Not Found");
    bool result = true;
    QVERIFY(QMetaObject::invokeMethod(&window, "netHandleError", Q_RETURN_ARG(bool, result),
                                      Q_ARG(QNetworkReply *, &reply), Q_ARG(QString, QString("U"))));
    QVERIFY(!result);
    QCOMPARE(closer.boxes.size(), 1);
    QCOMPARE(closer.boxes.first().text, QString("Download of U failed: Not Found"));
}

void TestMainWindow::timeoutKeepsEarlierFailureText()
{
    MainWindow window;
    BoxCloser closer;
    // A time-out before any failure shows the general network message.
    QVERIFY(QMetaObject::invokeMethod(&window, "networkTimeout"));
    FakeReply first(0, QNetworkReply::HostNotFoundError, "first");
    FakeReply second(0, QNetworkReply::ConnectionRefusedError, "second");
    bool result = true;
    QVERIFY(QMetaObject::invokeMethod(&window, "netHandleError", Q_RETURN_ARG(bool, result),
                                      Q_ARG(QNetworkReply *, &first), Q_ARG(QString, QString("U"))));
    // The second time-out repeats the text of the earlier failure instead of the general message,
    // which is what the third box checks.
    QVERIFY(QMetaObject::invokeMethod(&window, "networkTimeout"));
    QVERIFY(QMetaObject::invokeMethod(&window, "netHandleError", Q_RETURN_ARG(bool, result),
                                      Q_ARG(QNetworkReply *, &second), Q_ARG(QString, QString("U"))));

    QStringList texts;
    for (const Box &box : closer.boxes)
        texts.append(box.text);
    QCOMPARE(texts, (QStringList{"Network timeout. Please check your network and try again.",
                                 "Download of U failed: first", "Download of U failed: first",
                                 "Download of U failed: second"}));
    // The time-out itself writes nothing to the log view.
    auto *log = window.findChild<QTextBrowser *>("TextEdit");
    // Each failing netHandleError call adds "network timeout." to the log, one per failed reply
    // here.
    QCOMPARE(paragraphs(log), (QStringList{"working ...", "network timeout.", "network timeout."}));
}

void TestMainWindow::progress_data()
{
    QTest::addColumn<qint64>("read");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");

    QTest::newRow("half") << qint64(50) << qint64(100) << 100 << 50;
    // A 16 MiB total still fits the bar's int range and is used as the maximum directly.
    QTest::newRow("bytes") << qint64(1000) << qint64(16777216) << 16777216 << 1000;
    // An unknown size leaves the bar without a value (one below its minimum).
    QTest::newRow("size unknown") << qint64(10) << qint64(-1) << -1 << -2;
    // Sizes of 2 GiB and more reach the bar as their low 32 bits.
    QTest::newRow("above 2 GiB") << qint64(0x100000005) << qint64(0x100000010) << 16 << 5;
}

void TestMainWindow::progress()
{
    QFETCH(qint64, read);
    QFETCH(qint64, total);
    QFETCH(int, maximum);
    QFETCH(int, value);

    MainWindow window;
    auto *bar = window.findChild<QProgressBar *>("progressBar");
    // A report counts only during a wait, that is while the timer runs.
    window.findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly)->start();
    QVERIFY(QMetaObject::invokeMethod(&window, "updateProgress", Q_ARG(qint64, read), Q_ARG(qint64, total)));
    QCOMPARE(bar->maximum(), maximum);
    QCOMPARE(bar->value(), value);
}

void TestMainWindow::progressRestartsTheWait()
{
    MainWindow window;
    auto *timer = window.findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    // A precise timer, so that its remaining time shows whether it restarted.
    timer->setTimerType(Qt::PreciseTimer);
    timer->start();
    QTest::qWait(1000);
    QVERIFY(QMetaObject::invokeMethod(&window, "updateProgress", Q_ARG(qint64, 50), Q_ARG(qint64, 100)));
    // Each report during a wait starts the ten seconds afresh.
    QVERIFY2(timer->remainingTime() > 9500, qPrintable(QString::number(timer->remainingTime())));
}

void TestMainWindow::progressOutsideAWaitIsIgnored()
{
    // After a time-out has ended the wait, a late report of the reply given
    // up on must not move the bar nor start a new wait.
    MainWindow window;
    auto *bar = window.findChild<QProgressBar *>("progressBar");
    // The timer was never started, so this report arrives outside a wait.
    QVERIFY(QMetaObject::invokeMethod(&window, "updateProgress", Q_ARG(qint64, 5), Q_ARG(qint64, 10)));
    QCOMPARE(bar->value(), 0);
    QCOMPARE(bar->maximum(), 100);
    QVERIFY(!window.findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly)->isActive());
}

void TestMainWindow::savedBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<qint64>("heldBack");
    QTest::addColumn<QString>("error");

    // Built with an explicit length of 7 so the NUL and the 0xff byte stay in the body; the file
    // must receive these bytes unchanged, CR LF included.
    QTest::newRow("whole body") << QByteArray("new\r\n\0\xff", 7) << qint64(-1) << qint64(0)
                                << QString();
    QTest::newRow("announced length") << QByteArray("new") << qint64(3) << qint64(0) << QString();
    QTest::newRow("empty body") << QByteArray() << qint64(0) << qint64(0) << QString();
    // As readAll leaves a body of 2 GiB or more in the reply.
    QTest::newRow("read comes up short") << QByteArray("new") << qint64(8) << qint64(5)
        << QString("the download could not be read whole: 3 bytes read, 5 left");
    // Every byte can be read, but the body is shorter than the Content-Length header says.
    QTest::newRow("shorter than announced") << QByteArray("new") << qint64(10) << qint64(0)
        << QString("the download has 3 bytes where 10 were announced");
}

void TestMainWindow::savedBody()
{
    QFETCH(QByteArray, body);
    QFETCH(qint64, announced);
    QFETCH(qint64, heldBack);
    QFETCH(QString, error);

    // The target is filled with known content first, so a failed save can be shown to leave it
    // untouched.
    const QString target = home.filePath("target");
    QFile old(target);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old content");
    old.close();

    BodyReply reply(body, announced, heldBack);
    {
        // The QSaveFile is destroyed at the end of this block; if saveWholeBody did not commit it,
        // the new content is discarded there and the target keeps its old content.
        QSaveFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(saveWholeBody(&reply, &file), error);
    }

    // A body not read whole leaves the old file byte for byte.
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), error.isEmpty() ? body : QByteArray("old content"));
    // Only the target is left among the files, so neither outcome leaves a temporary file in the
    // folder.
    QCOMPARE(QDir(home.path()).entryList(QDir::Files), QStringList{"target"});
}

void TestMainWindow::downloadFolder_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("target");

    // Only a drive letter at the very start is lowered; the rest of the path, spaces included,
    // passes through unchanged.
    QTest::newRow("drive letter") << "D:/Profiles/front desk/AppData/Roaming/Tallyframe/"
                                  << "d:/Profiles/front desk/AppData/Roaming/Tallyframe/";
    QTest::newRow("lower-case drive") << "c:/users/a/" << "c:/users/a/";
    // A letter and colon later in the path are not a drive and stay as they are.
    QTest::newRow("no drive") << "/home/C:/x/" << "/home/C:/x/";
    // Percent signs, hash, quote and non-ASCII letters in the rows below must come back exactly as
    // given.
    QTest::newRow("percent signs") << "/home/100%/a%41b/" << "/home/100%/a%41b/";
    QTest::newRow("hash and quote") << "/home/#1 it's/" << "/home/#1 it's/";
    QTest::newRow("letters beyond ASCII") << QString::fromUtf8("/home/Zo\xc3\xab/")
                                          << QString::fromUtf8("/home/Zo\xc3\xab/");
}

void TestMainWindow::downloadFolder()
{
    QFETCH(QString, folder);
    QFETCH(QString, target);
    QCOMPARE(downloadFolderText(folder), target);
}

// QTEST_MAIN creates the QApplication and runs the private slots in declaration order; the moc
// include is needed because the Q_OBJECT class is declared in this file.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
