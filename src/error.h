// Errors are values: one line of text, optionally wrapping the error that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace quillmere {

class [[nodiscard]] Error {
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

// A value, or the error that kept it from being made. A failed result has no value: asking it
// for one ends the program, so no caller can use a value that was never made.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {
        if (!error_) fail("a Result made from an Error that holds no failure");
    }

    // True when this holds a failure (as Error does).
    bool failed() const { return static_cast<bool>(error_); }
    const Error& error() const { return error_; }

    T& value() & { return checked(), value_; }
    const T& value() const& { return checked(), value_; }
    T&& value() && { return checked(), std::move(value_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    [[noreturn]] static void fail(const char* why) {
        std::fputs(why, stderr);
        std::fputc('\n', stderr);
        std::abort();
    }
    void checked() const {
        if (error_) fail(("the value of a failed Result was used: " + error_.text()).c_str());
    }

    T value_{};
    Error error_;
};

}  // namespace quillmere
