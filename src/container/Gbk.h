// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Text fields of recordings are GBK (code page 936); our texts are UTF-8.
std::string gbkToUnicode(const char* bytes, std::size_t length);
std::string gbkToUnicode(const std::string& bytes);
std::string unicodeToGbk(const std::string& text);

// A fixed-size text field: the text up to its first NUL, or all of it when
// there is none (the reader then appends the NUL itself).
std::string fixedFieldText(const uint8_t* field, std::size_t size);
