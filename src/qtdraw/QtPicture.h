// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Gbk.h"
#include "media/Picture.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

// The core's pictures and texts at the toolkit's edge. A QImage over a
// picture shares its pixels (no copy): it must not outlive the picture, and
// the picture must not be resized while the QImage is in use.
inline QImage AsQImage(Picture& picture)
{
    if (picture.isNull())
        return QImage();
    return QImage(reinterpret_cast<uchar*>(picture.bits()), picture.width(), picture.height(),
                  static_cast<qsizetype>(picture.stride() * 4), QImage::Format_RGB32);
}

// Read-only: drawing on it detaches it from the picture.
inline const QImage AsQImage(const Picture& picture)
{
    if (picture.isNull())
        return QImage();
    return QImage(reinterpret_cast<const uchar*>(picture.bits()), picture.width(), picture.height(),
                  static_cast<qsizetype>(picture.stride() * 4), QImage::Format_RGB32);
}

// The same, with the pixels' alpha meaningful (icons).
inline const QImage AsQImageWithAlpha(const Picture& picture)
{
    if (picture.isNull())
        return QImage();
    return QImage(reinterpret_cast<const uchar*>(picture.bits()), picture.width(), picture.height(),
                  static_cast<qsizetype>(picture.stride() * 4), QImage::Format_ARGB32);
}

// A picture of its own from any QImage (converted to 32-bit pixels; alpha
// kept where the image has it).
inline Picture ToPicture(const QImage& image)
{
    if (image.isNull())
        return Picture();
    const QImage argb = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    Picture out(argb.width(), argb.height(), 0);
    if (out.isNull())
        return out;
    CopyPicture(out,
                Picture::view(reinterpret_cast<uint32_t*>(const_cast<uchar*>(argb.constBits())), argb.width(),
                              argb.height(), argb.bytesPerLine() / 4),
                0, 0);
    return out;
}

inline QString ToQString(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

inline std::string ToUtf8(const QString& text)
{
    return text.toStdString();
}

// A picture over a QImage's own pixels (made 32-bit first when it is not):
// the core draws straight into what the toolkit shows.
inline Picture PictureView(QImage& image)
{
    if (image.isNull())
        return Picture();
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        image = image.convertToFormat(QImage::Format_RGB32);
    return Picture::view(reinterpret_cast<uint32_t*>(image.bits()), image.width(), image.height(),
                         image.bytesPerLine() / 4);
}

// GBK fields of a recording as Qt texts, and back.
inline QString GbkToQString(const std::string& gbk)
{
    return QString::fromStdString(gbkToUnicode(gbk));
}

inline std::string QStringToGbk(const QString& text)
{
    return unicodeToGbk(text.toStdString());
}

// Messages as Qt texts.
inline QStringList ToQStringList(const std::vector<std::string>& texts)
{
    QStringList list;
    list.reserve(static_cast<qsizetype>(texts.size()));
    for (const std::string& t : texts)
        list.append(QString::fromStdString(t));
    return list;
}

// A picture over a 32-bit QImage's pixels, to be read only (a null picture
// for other formats).
inline const Picture ReadOnlyPictureView(const QImage& image)
{
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        return Picture();
    return Picture::view(reinterpret_cast<uint32_t*>(const_cast<uchar*>(image.constBits())), image.width(),
                         image.height(), image.bytesPerLine() / 4);
}

// The same size and pixels (through the toolkit's own comparison).
inline bool operator==(const QImage& image, const Picture& picture)
{
    return image == AsQImage(picture);
}
