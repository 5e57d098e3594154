#pragma once
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

// Text fields of recordings are GBK (code page 936).
QString gbkToUnicode(const char* bytes, std::size_t length);
QString gbkToUnicode(const QByteArray& bytes);
QByteArray unicodeToGbk(const QString& text);

// A fixed-size text field: the text up to its first NUL, or all of it when
// there is none (the reader then appends the NUL itself).
QByteArray fixedFieldText(const uint8_t* field, std::size_t size);
