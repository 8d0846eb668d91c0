/*
 * Turns text into bytes and back: GBK through one codec looked up on first use and then kept,
 * UTF-8 through Qt's std::string conversions.
 */
#include "WireText.h"

#include <QByteArray>
#include <QTextCodec>

namespace {

QTextCodec *gbk()
{
    static QTextCodec *const codec = QTextCodec::codecForName("GBK");
    Q_ASSERT(codec);
    return codec;
}

} // namespace

std::string WireText::toGbk(const QString &text)
{
    return gbk()->fromUnicode(text).toStdString();
}

QString WireText::fromGbk(const std::string &bytes)
{
    // The byte count is passed explicitly, so zero bytes inside the text are decoded too.
    return gbk()->toUnicode(bytes.data(), int(bytes.size()));
}

std::string WireText::toUtf8(const QString &text)
{
    return text.toStdString();
}

QString WireText::fromUtf8(const std::string &bytes)
{
    return QString::fromStdString(bytes);
}
