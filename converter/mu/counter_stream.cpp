/*
 * Adds up bytes arriving singly through overflow or in runs through xsputn.
 */
#include "converter/mu/counter_stream.h"

namespace mu {

CounterStreamBuf::int_type CounterStreamBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    ++count_;
    return c;
}

std::streamsize CounterStreamBuf::xsputn(const char*, std::streamsize n) {
    if (n > 0) count_ += n;
    return n > 0 ? n : 0;
}

// buf_ is constructed after the base; rdbuf also clears badbit.
CounterStream::CounterStream() : std::ostream(nullptr) { rdbuf(&buf_); }

}  // namespace mu
