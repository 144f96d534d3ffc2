#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>

class QIODevice;
class QTimer;
class QUrl;

namespace Ui {
class MainWindow;
}

// The launcher's only window: it shows the log, the two version numbers and
// the download progress, and runs the whole update flow from its slots.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

private slots:
    void start();
    void getlist();
    void getListFinished(QNetworkReply *reply);
    void downloadFinished(QNetworkReply *reply);
    void updateProgress(qint64 read, qint64 total);
    bool netHandleError(QNetworkReply *reply, QString urlDownload);
    void networkTimeout();
    static bool isHttpRedirect(QNetworkReply *reply);

private:
    QString dataFolderPath();
    bool saveReplyToFile(const QString &fileName, QIODevice *reply);
    void downloadNewVersion(const QUrl &dataFolder);

    QNetworkAccessManager manager;
    QString versionUrl;
    QString targetFile;
    Ui::MainWindow *ui;
    QTimer *timer;
    QString errorMessage;
    QString fileError;
};

#endif // MAINWINDOW_H
