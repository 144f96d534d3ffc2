#ifndef FAKEREPLY_H
#define FAKEREPLY_H

#include <QNetworkReply>
#include <QNetworkRequest>

// A finished reply with a chosen status and error, for the reply checks.
class FakeReply : public QNetworkReply
{
public:
    FakeReply(int status, NetworkError error, const QString &errorText)
    {
        if (status != 0)
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        open(QIODevice::ReadOnly);
        if (error != NoError)
            setError(error, errorText);
        setFinished(true);
    }

    void abort() override {}

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

#endif // FAKEREPLY_H
