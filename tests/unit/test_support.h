// Helpers for driving the request handler without sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge.h"
#include "http.h"

namespace quillmere::testing {

// Sets an environment variable for its own lifetime and then restores the value it had ("" for
// unset: the program treats an empty value as unset too).
// Under Wine the sign-in values are the one registry's, shared by every test process: the tests
// that write them hold this for their whole run, one at a time. (The POSIX stand-in gives each
// test a folder of its own; there it does nothing.)
class SignInValuesTurn {
public:
    SignInValuesTurn();
    ~SignInValuesTurn();
    SignInValuesTurn(const SignInValuesTurn&) = delete;
    SignInValuesTurn& operator=(const SignInValuesTurn&) = delete;

private:
    [[maybe_unused]] void* mutex_ = nullptr;  // a Windows mutex; the POSIX stand-in has none
};

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    // Sets another value; the destructor still restores the first one.
    void set(const std::string& value) const;

private:
    std::string name_, old_;
};

// A body handed out in pieces, recording how much was asked for.
class StringBody final : public BodyReader {
public:
    explicit StringBody(std::string data) : data_(std::move(data)) {}
    boost::asio::awaitable<Result<std::string>> read(std::size_t limit) override;
    std::size_t consumed() const { return pos_; }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

struct Response {
    int status = 0;
    Fields headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

class RecordingWriter final : public ResponseWriter {
public:
    boost::asio::awaitable<void> send(int status, std::string body) override;
    int sends = 0;
    Response response;
};

// Runs an awaitable to completion on a fresh io_context.
template <class T>
T runAwaitable(boost::asio::awaitable<T> a) {
    boost::asio::io_context io;
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        result = std::move(v);
    });
    io.run();
    return std::move(*result);
}
void runAwaitable(boost::asio::awaitable<void> a);

// A request as the server would deliver it to the handler.
struct RequestParts {
    std::string method = "GET";
    std::string path = "/status";
    std::string host = "127.0.0.1:19871";
    Fields fields;
    std::string body;
};

// Sends one request through the bridge's handler and returns the response.
Response serve(bridge& b, const RequestParts& parts);
// The same on io, run until it has nothing left to do (for a bridge whose sound worker posts there).
Response serve(boost::asio::io_context& io, bridge& b, const RequestParts& parts);

// Writes data as the whole file at path (UTF-8), made if missing, and gives it the POSIX
// permission bits perm (on Windows only the owner's write bit counts: without it, read-only).
// For setting a test up; the program writes its files through the platform layer.
Error writeFile(const std::string& path, std::string_view data, unsigned perm = 0600);

// A temporary config folder with a config.txt, removed afterwards.
class ConfigFolder {
public:
    explicit ConfigFolder(std::string_view configText = "Include: quillmere-web-gain.txt\r\n");
    ~ConfigFolder();
    std::string path() const { return dir_.string(); }
    std::string file(std::string_view name) const { return (dir_ / name).string(); }
    std::string read(std::string_view name) const;
    void write(std::string_view name, std::string_view content) const;

private:
    std::filesystem::path dir_;
};

// A bridge with a known code and token, for the given folder.
std::unique_ptr<bridge> testBridge(const std::string& dir);
inline constexpr std::string_view testOrigin = "https://quillmere.app";
inline constexpr std::string_view testCode = "01234567";
inline const std::string testToken(64, 'a');

}  // namespace quillmere::testing
