// Errors are values: one line of text, optionally wrapping the error that caused it.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace quillmere {

class Error {
public:
    Error() = default;  // success
    explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
    Error(std::string text, const Error& cause)
        : failed_(true), text_(std::move(text)), cause_(std::make_shared<Error>(cause)) {}

    // True when this holds a failure.
    explicit operator bool() const { return failed_; }
    const std::string& text() const { return text_; }
    const Error* cause() const { return cause_.get(); }

private:
    bool failed_ = false;
    std::string text_;
    std::shared_ptr<const Error> cause_;
};

// A value or the error that kept it from being made.
template <class T>
struct Result {
    T value{};
    Error error;
};

}  // namespace quillmere
