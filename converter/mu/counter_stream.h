#pragma once
// An output stream that keeps nothing and only counts bytes: a message is written into a
// fresh one to learn its exact length before it is written into a request body.
// There is no put area at all, so counting never copies the payload anywhere and any
// number of threads may size messages at once without sharing memory.
#include <cstdint>
#include <ostream>
#include <streambuf>

namespace mu {

class CounterStreamBuf : public std::streambuf {
public:
    std::int64_t count() const { return count_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override { return 0; }

private:
    std::int64_t count_ = 0;
};

class CounterStream : public std::ostream {
public:
    CounterStream();
    ~CounterStream() override = default;
    CounterStream(const CounterStream&) = delete;
    CounterStream& operator=(const CounterStream&) = delete;

    // Bytes written so far; exact at any time, flushed or not.
    std::int64_t size() const { return buf_.count(); }

private:
    CounterStreamBuf buf_;
};

}  // namespace mu
