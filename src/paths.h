// Lexical path handling for both path styles: the core tests both, the program uses its own.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "build_config.h"

namespace quillmere {

// The separator of this platform's paths: '\\' on Windows, '/' elsewhere.
inline constexpr char pathSeparator = QUILLMERE_PATH_SEPARATOR;

// Lexical clean: '/' becomes the separator on Windows, doubled separators go, "." elements
// go, ".." removes the element before it, a trailing separator is dropped.
std::string cleanPath(std::string_view path, char separator);

// Joins the non-empty parts with one separator and cleans the result; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> parts, char separator);

// Whether a path names the same place from every current folder: with '/' one that starts
// with '/'; with '\\' a drive and a separator (C:\x) or a server and share (\\host\share),
// but not C:x or \\x, which depend on the current folder of a drive.
bool isAbsolutePath(std::string_view path, char separator);

// All three with this platform's separator.
std::string cleanPath(std::string_view path);
std::string joinPath(std::initializer_list<std::string_view> parts);
bool isAbsolutePath(std::string_view path);

}  // namespace quillmere
