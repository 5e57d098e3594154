// SPDX-License-Identifier: GPL-3.0-or-later
#include "container/Gbk.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <vector>

namespace {

// iconv: glibc's and musl's (which the browser build uses) both carry GBK,
// so no table of twenty thousand characters needs to live in our tree.
std::string convert(const char* to, const char* from, const char* bytes, std::size_t length)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::string(bytes, length);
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
    return std::string(out.data(), static_cast<std::size_t>(outPtr - out.data()));
}

} // namespace

std::string gbkToUnicode(const char* bytes, std::size_t length)
{
    return convert("UTF-8", "GBK", bytes, length);
}

std::string gbkToUnicode(const std::string& bytes)
{
    return gbkToUnicode(bytes.data(), bytes.size());
}

std::string unicodeToGbk(const std::string& text)
{
    return convert("GBK", "UTF-8", text.data(), text.size());
}

std::string fixedFieldText(const uint8_t* field, std::size_t size)
{
    const void* nul = std::memchr(field, 0, size);
    const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - field) : size;
    return std::string(reinterpret_cast<const char*>(field), len);
}
