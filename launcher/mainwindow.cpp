#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "constants.h"
#include "serverroot.h"
#include "windowplacement.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QDir>
#include <QIcon>
#include <QTimer>

const QString iconName = QStringLiteral("icon");
const QString appFolderName = QStringLiteral("Tallyframe");
const QString appExeName = QStringLiteral("Tallyframe");
const QString serverBaseUrl = QStringLiteral(LAUNCHER_SERVER_ROOT "Downloads/") + appFolderName;

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent),
      ui(new Ui::MainWindow),
      timer(nullptr)
{
    ui->setupUi(this);

    // Centre the size the form gave the window, then take the final size.
    const QRect available = QApplication::desktop()->availableGeometry(this);
    const QSize formSize = size();
    resize(280, 280);
    move(centredPosition(available, formSize));
    setWindowTitle(appExeName + " Launcher-Updater " + appVersion);

    // Measures network silence; started before each request, see replychecks.cpp.
    timer = new QTimer(this);
    timer->setInterval(10000);
    connect(timer, SIGNAL(timeout()), this, SLOT(networkTimeout()));

    ui->TextEdit->append("working ...");

    const QString iconPath = ":images/" + iconName;
    QApplication::setWindowIcon(QIcon(iconPath));
    setWindowIcon(QIcon(iconPath));

    // Run the update flow from the event loop, once the window is on screen.
    QTimer::singleShot(1000, this, SLOT(start()));
}

MainWindow::~MainWindow()
{
    delete ui;
}

QString MainWindow::dataFolderPath()
{
    return QDir::homePath() + "/AppData/Roaming/" + appFolderName + "/";
}
