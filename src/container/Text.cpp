// SPDX-License-Identifier: GPL-3.0-or-later
#include "container/Text.h"

std::string text_detail::Substitute(std::string_view pattern, const std::string* args, int count)
{
    std::string out;
    out.reserve(pattern.size() + 16);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // A place without a matching argument is copied as it stands: "%3" with two arguments
        // stays "%3". Only one digit is read, so "%10" is argument 1 followed by "0". Inserted
        // text is not scanned again.
        if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9' &&
            pattern[i + 1] - '1' < count) {
            out += args[pattern[i + 1] - '1'];
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Latin1ToUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two bytes are enough up to 0xFF: 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
