// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

// Messages are UTF-8 std::string. Format("a %1 of %2", x, y) puts its
// arguments in the places %1 … %9 name (each place may occur more than once).
namespace text_detail {
inline std::string ToText(std::string_view s)
{
    return std::string(s);
}
inline std::string ToText(const char* s)
{
    return s ? std::string(s) : std::string();
}
inline std::string ToText(const std::string& s)
{
    return s;
}
template <typename T>
requires std::is_integral_v<T> std::string ToText(T v)
{
    return std::to_string(v);
}
std::string Substitute(std::string_view pattern, const std::string* args, int count);
} // namespace text_detail

template <typename... Args>
std::string Format(std::string_view pattern, const Args&... args)
{
    const std::string texts[] = {std::string(), text_detail::ToText(args)...};
    return text_detail::Substitute(pattern, texts + 1, static_cast<int>(sizeof...(Args)));
}

// Bytes taken as Latin-1 (every byte a character), in UTF-8.
std::string Latin1ToUtf8(std::string_view bytes);
