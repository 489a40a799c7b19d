// Lexical path handling for both path styles: the core tests both, the program uses its own.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quillmere {

// Lexical clean: '/' becomes the separator on Windows, doubled separators go, "." elements
// go, ".." removes the element before it, a trailing separator is dropped.
std::string cleanPath(std::string_view path, char separator);

// Joins the non-empty parts with one separator and cleans the result; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> parts, char separator);

// Both with this platform's separator.
std::string cleanPath(std::string_view path);
std::string joinPath(std::initializer_list<std::string_view> parts);

}  // namespace quillmere
