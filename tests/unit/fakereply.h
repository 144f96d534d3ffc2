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

// A finished reply with a body. It may announce a length (-1: none) and may
// hold back bytes that it counts as available but never gives to a read,
// as a reply does with a body too large for readAll.
class BodyReply : public QNetworkReply
{
public:
    BodyReply(const QByteArray &body, qint64 announced, qint64 heldBack)
        : body(body), heldBack(heldBack)
    {
        if (announced >= 0)
            setHeader(QNetworkRequest::ContentLengthHeader, announced);
        open(QIODevice::ReadOnly);
        setFinished(true);
    }

    void abort() override {}
    qint64 bytesAvailable() const override
    {
        return QNetworkReply::bytesAvailable() + body.size() - position + heldBack;
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, qint64(body.size()) - position);
        memcpy(data, body.constData() + position, size_t(count));
        position += count;
        return count;
    }

private:
    QByteArray body;
    qint64 heldBack;
    qint64 position = 0;
};

#endif // FAKEREPLY_H
