#include "platform/Gbk.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <vector>

namespace {

// glibc's iconv knows GBK on every Linux; Qt only does with ICU.
QByteArray convert(const char* to, const char* from, const char* bytes, std::size_t length)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return QByteArray(bytes, static_cast<qsizetype>(length));
    std::vector<char> out(length * 4 + 16);
    char* in = const_cast<char*>(bytes);
    std::size_t inLeft = length;
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG)
            break;
        // An invalid or cut sequence: keep going with a replacement mark.
        ++in;
        --inLeft;
        if (outLeft >= 1) {
            *outPtr++ = '?';
            --outLeft;
        }
    }
    iconv_close(cd);
    return QByteArray(out.data(), static_cast<qsizetype>(outPtr - out.data()));
}

} // namespace

QString gbkToUnicode(const char* bytes, std::size_t length)
{
    return QString::fromUtf8(convert("UTF-8", "GBK", bytes, length));
}

QString gbkToUnicode(const QByteArray& bytes)
{
    return gbkToUnicode(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QByteArray unicodeToGbk(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return convert("GBK", "UTF-8", utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

QByteArray fixedFieldText(const uint8_t* field, std::size_t size)
{
    const void* nul = std::memchr(field, 0, size);
    const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - field) : size;
    return QByteArray(reinterpret_cast<const char*>(field), static_cast<qsizetype>(len));
}
