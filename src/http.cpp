#include "http.h"

#include <algorithm>

#include "text.h"

namespace quillmere {

bool headerNameEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower[static_cast<unsigned char>(a[i])] != asciiLower[static_cast<unsigned char>(b[i])])
            return false;
    return true;
}

std::string_view Request::header(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (headerNameEquals(key, name)) return value;
    return {};
}

void ResponseWriter::setHeader(StaticText name, HeaderValue value) {
    for (auto& [key, v] : headers_)
        if (headerNameEquals(key, name.view())) {
            v = std::move(value);
            return;
        }
    if (headers_.capacity() == 0) headers_.reserve(8);  // room for every answer's headers at once
    headers_.emplace_back(name.view(), std::move(value));
}

void ResponseWriter::removeHeader(std::string_view name) {
    std::erase_if(headers_, [&](const auto& h) { return headerNameEquals(h.first, name); });
}

HeldResponse::HeldResponse(ResponseWriter& out) : out_(out) { headers_ = std::move(out.headers_); }

boost::asio::awaitable<void> HeldResponse::send(int status, std::string body) {
    if (status_ == 0) {
        status_ = status;
        body_ = std::move(body);
    }
    co_return;
}

boost::asio::awaitable<void> HeldResponse::release() {
    out_.headers_ = std::move(headers_);
    return out_.send(status_, std::move(body_));
}

}  // namespace quillmere
