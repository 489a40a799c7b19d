#include "paths.h"

namespace quillmere {
namespace {

bool isSep(char c, char separator) { return c == separator || (separator == '\\' && c == '/'); }

// Length of a Windows volume prefix: "C:" or "\\host\share".
std::size_t volumeLength(std::string_view p, char separator) {
    if (separator != '\\') return 0;
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
        return 2;
    if (p.size() >= 5 && isSep(p[0], separator) && isSep(p[1], separator) &&
        !isSep(p[2], separator) && p[2] != '.') {
        std::size_t n = 3;
        while (n < p.size() && !isSep(p[n], separator)) ++n;  // host
        if (n < p.size()) {
            ++n;
            if (n < p.size() && !isSep(p[n], separator)) {
                while (n < p.size() && !isSep(p[n], separator)) ++n;  // share
                return n;
            }
        }
    }
    return 0;
}

// True when cleanPath would give path back unchanged, found without building anything: no '/'
// on Windows, no empty, "." or ".." element, no trailing separator. (Some clean paths, such as
// ".", "C:." or a leading "..", are not recognised; cleanPath then just does the work.)
bool isClean(std::string_view path, char separator) {
    if (separator == '\\' && path.find('/') != std::string_view::npos) return false;
    std::string_view rest = path.substr(volumeLength(path, separator));
    if (rest.empty()) return false;
    if (rest[0] == separator) {
        if (rest.size() == 1) return true;
        rest.remove_prefix(1);
    }
    for (;;) {
        const std::size_t end = rest.find(separator);
        const std::string_view elem = rest.substr(0, end);
        if (elem.empty() || elem == "." || elem == "..") return false;
        if (end == std::string_view::npos) return true;
        rest.remove_prefix(end + 1);
    }
}

}  // namespace

std::string cleanPath(std::string_view path, char separator) {
    if (isClean(path, separator)) return std::string(path);
    const std::size_t vol = volumeLength(path, separator);
    std::string volume(path.substr(0, vol));
    if (separator == '\\')
        for (char& c : volume)
            if (c == '/') c = '\\';
    std::string_view rest = path.substr(vol);
    if (rest.empty()) {
        if (vol <= 2) volume += '.';
        return volume;
    }

    const bool rooted = isSep(rest[0], separator);
    std::string out;
    std::size_t floor = 0;  // ".." may not remove anything before this position
    if (rooted) {
        out.push_back(separator);
        floor = 1;
    }
    std::size_t i = 0;
    while (i < rest.size()) {
        if (isSep(rest[i], separator)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < rest.size() && !isSep(rest[j], separator)) ++j;
        std::string_view elem = rest.substr(i, j - i);
        i = j;
        if (elem == ".") continue;
        if (elem == "..") {
            if (out.size() > floor) {
                // Drop the last element.
                std::size_t k = out.size();
                while (k > floor && out[k - 1] != separator) --k;
                out.resize(k > floor ? k - 1 : floor);
            } else if (!rooted) {
                if (!out.empty()) out.push_back(separator);
                out += "..";
                floor = out.size();
            }
            continue;
        }
        if (out.size() > (rooted ? 1u : 0u)) out.push_back(separator);
        out += elem;
    }
    if (out.empty()) out.assign(1, '.');
    volume += out;
    return volume;
}

std::string joinPath(std::initializer_list<std::string_view> parts, char separator) {
    std::string joined;
    std::size_t size = parts.size();
    for (std::string_view part : parts) size += part.size();
    joined.reserve(size);
    bool any = false;
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        if (any) joined.push_back(separator);
        joined += part;
        any = true;
    }
    if (!any || isClean(joined, separator)) return joined;
    return cleanPath(joined, separator);
}

bool isAbsolutePath(std::string_view path, char separator) {
    if (separator != '\\') return !path.empty() && path[0] == separator;
    const std::size_t vol = volumeLength(path, separator);
    if (vol > 2) return true;  // \\host\share
    return vol == 2 && path.size() > 2 && isSep(path[2], separator);
}

std::string cleanPath(std::string_view path) { return cleanPath(path, pathSeparator); }

std::string joinPath(std::initializer_list<std::string_view> parts) {
    return joinPath(parts, pathSeparator);
}

bool isAbsolutePath(std::string_view path) { return isAbsolutePath(path, pathSeparator); }

}  // namespace quillmere
