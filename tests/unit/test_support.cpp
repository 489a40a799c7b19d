/*
 * Drives the bridge's request handler in memory: serve() turns RequestParts into a Request, runs
 * ServeHTTP on an io_context until no work is left and returns what RecordingWriter kept of the
 * answer. The scoped helpers change something outside the test, such as an environment variable or
 * a folder on disk, in their constructor and undo it in their destructor, so a test that stops
 * early still cleans up. An exception thrown inside a coroutine comes out of io.run() and so
 * reaches the test.
 */
#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform.h"
#ifdef _WIN32
#include "platform/windows_support.h"
#endif

namespace quillmere::testing {

// name_ is declared before old_, so it is already set when the old value is looked up; that lookup
// has to come before set().
ScopedEnv::ScopedEnv(std::string name, const std::string& value)
    : name_(std::move(name)), old_(platform::getEnv(name_)) {
    set(value);
}

ScopedEnv::~ScopedEnv() { set(old_); }

void ScopedEnv::set(const std::string& value) const {
#ifdef _WIN32
    // A null value pointer deletes the variable.
    SetEnvironmentVariableW(win::widen(name_).c_str(), value.empty() ? nullptr : win::widen(value).c_str());
#else
    if (value.empty())
        ::unsetenv(name_.c_str());
    else
        ::setenv(name_.c_str(), value.c_str(), 1);
#endif
}

boost::asio::awaitable<Result<std::string>> StringBody::read(std::size_t limit) {
    // pos_ never passes the end, so substr cannot throw. With "abcde" and a limit of 2 the reads
    // give "ab", "cd", "e" and then "".
    std::string out = data_.substr(pos_, limit);
    pos_ += out.size();
    co_return out;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (headerNameEquals(k, name)) return v;
    return std::nullopt;
}

boost::asio::awaitable<void> RecordingWriter::send(int status, std::string body) {
    ++sends;
    response.status = status;
    // A second send replaces the first answer whole; only the count in sends still shows that
    // there were two.
    response.headers.clear();
    for (const auto& [name, value] : headers()) response.headers.emplace_back(name, value.view());
    response.body = std::move(body);
    co_return;
}

void runAwaitable(boost::asio::awaitable<void> a) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(a), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

Response serve(bridge& b, const RequestParts& parts) {
    boost::asio::io_context io;
    return serve(io, b, parts);
}

Response serve(boost::asio::io_context& io, bridge& b, const RequestParts& parts) {
    StringBody body(parts.body);
    Request r;
    r.method = parts.method;
    r.path = parts.path;
    r.host = parts.host;
    for (const auto& [name, value] : parts.fields) r.fields.emplace_back(name, value);
    // The request holds just a pointer, so body has to live until io.run() has returned.
    r.body = &body;
    RecordingWriter w;
    boost::asio::co_spawn(io, b.ServeHTTP(w, r), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // starting the coroutine.
    io.restart();
    io.run();
    EXPECT_EQ(w.sends, 1) << "exactly one response per request";
    return w.response;
}

ConfigFolder::ConfigFolder(std::string_view configText) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("quillmere-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    write("config.txt", configText);
}

ConfigFolder::~ConfigFolder() {
    std::error_code ec;
    // A test may have taken the folder's permissions away, which would stop the removal. The
    // error_code forms keep the destructor from throwing.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
}

std::string ConfigFolder::read(std::string_view name) const {
    // A file that cannot be opened reads as "".
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void ConfigFolder::write(std::string_view name, std::string_view content) const {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

Error writeFile(const std::string& path, std::string_view data, unsigned perm) {
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a write that fails only then is still seen by the check
    // below.
    out.close();
    if (!out) return Error("write " + path);
    std::error_code error;
    std::filesystem::permissions(file, static_cast<std::filesystem::perms>(perm), error);
    if (error) return Error("chmod " + path + ": " + error.message());
    return {};
}

std::unique_ptr<bridge> testBridge(const std::string& dir) {
    auto b = newBridge(dir);
    b->code = testCode;
    b->token = testToken;
    b->allowed = testOrigin;
    return b;
}


#ifdef _WIN32
SignInValuesTurn::SignInValuesTurn() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\QuillmereSignInValuesTest")) {
    if (mutex_) WaitForSingleObject(mutex_, 120000);
}
SignInValuesTurn::~SignInValuesTurn() {
    if (!mutex_) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
}
#else
SignInValuesTurn::SignInValuesTurn() = default;
SignInValuesTurn::~SignInValuesTurn() = default;
#endif

}  // namespace quillmere::testing
