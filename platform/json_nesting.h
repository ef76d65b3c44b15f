#pragma once
// How deeply a JSON text nests, learned before any value of it is built. Building, copying,
// writing and freeing a value recurse once a level, so a few kilobytes of "[[[[..." a million
// deep would overflow the stack there; readers of untrusted JSON measure first and parse
// only what their bound allows.
//
// nlohmann's parser callback could bound the depth while parsing, but after every value it
// searches the parent for values to discard, which makes a flat list of n objects cost n^2
// (400 000 empty objects took 39 s). The measure here is one pass through the SAX interface
// that keeps nothing but two counters; the ordinary parse that follows is linear too.
// Header only: its users bring nlohmann's JSON library.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// The depth of a value is the number of arrays and objects around it (a whole document is at
// depth 0); a key is at the depth of its value. Both figures cover the text up to its first
// syntax error, if it has one.
struct JsonNesting {
    bool wellFormed = true;
    std::int64_t deepestValue = 0;       // of any value or key
    std::int64_t deepestContainer = -1;  // of any array or object; -1 when there is none
};

namespace json_nesting_detail {

template <class Json>
class Measure {
public:
    JsonNesting result;

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(typename Json::number_integer_t) { return value(); }
    bool number_unsigned(typename Json::number_unsigned_t) { return value(); }
    bool number_float(typename Json::number_float_t, const typename Json::string_t&) { return value(); }
    bool string(typename Json::string_t&) { return value(); }
    bool binary(typename Json::binary_t&) { return value(); }
    bool key(typename Json::string_t&) { return value(); }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        result.wellFormed = false;
        return false;
    }

private:
    bool value() {
        if (open_ > result.deepestValue) result.deepestValue = open_;
        return true;
    }
    bool open() {
        value();
        if (open_ > result.deepestContainer) result.deepestContainer = open_;
        ++open_;
        return true;
    }
    bool close() {
        --open_;
        return true;
    }

    std::int64_t open_ = 0;
};

}  // namespace json_nesting_detail

template <class Json, class It>
JsonNesting MeasureJsonNesting(It first, It last) {
    json_nesting_detail::Measure<Json> measure;
    Json::sax_parse(first, last, &measure);
    return measure.result;
}

}  // namespace platform
