#ifndef FLOWSUPPORT_H
#define FLOWSUPPORT_H

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class QObject;
class QSaveFile;
class QString;
class QTimer;
class QWidget;

// Pieces the update flow uses at more than one step.

// The network wait: handles events for as long as the inactivity timer runs.
// A reply's handler or the time-out ends it by stopping the timer.
void waitWhileActive(const QTimer *timer);

// Points the manager's finished signal at one slot only, dropping every
// other connection it had.
void routeFinishedTo(QNetworkAccessManager *manager, QObject *receiver, const char *slot);

// Reads the whole body of a finished reply, writes it to the open file and
// puts the file in the target's place. Returns why the target keeps its old
// content (a body not read whole, a failed write), or an empty text.
QString saveWholeBody(QIODevice *reply, QSaveFile *file);

// Aborts a reply and keeps the reason for its failure message, which the
// abort alone would give as "Operation canceled".
void abortWithReason(QNetworkReply *reply, const QString &reason);

// Why a failed reply failed: the reason it was aborted with, else its error.
QString failureReason(const QNetworkReply *reply);

// The data folder as the download step names the executable's target: the
// folder exactly, but for a Windows drive letter, which it writes in lower
// case as the folder's URL form has it. Windows does not tell drive letters
// apart by case, so the target and the launch path name the same file.
QString downloadFolderText(const QString &dataFolder);

// Shows an information box with one OK button and waits until it is closed.
// A box whose window cannot be created (a desktop that creates no windows)
// is never shown and so never closed: its title and text go to the debug
// output as a warning instead, and the flow goes on.
void showInformation(QWidget *parent, const QString &title, const QString &text);

// Starts the main application detached, from its full path.
void startDetached(const QString &executablePath);

#endif // FLOWSUPPORT_H
