#pragma once
// Texts between the host's string objects, UTF-8 and UTF-16.
//
// Names in a model (layers, materials, files) may hold any Unicode character, emoji
// included, so both directions handle surrogate pairs. A broken sequence (a lone
// surrogate, a stray or truncated UTF-8 byte) becomes U+FFFD: one bad name must never
// abort a walk of the whole model.
#include <string>

#include "orvex_host/su_api.h"

// The host string as UTF-16, up to its first NUL; empty when the host cannot read it.
std::u16string WideFromSUString(SUStringRef string);
// The host string as UTF-8, up to its first NUL; empty when the host cannot read it.
std::string Utf8FromSUString(SUStringRef string);

std::string WideStringToUtf8(std::u16string text);
std::u16string Utf8StringToWide(std::string text);

// A host string made, filled by `fill` (a host call taking SUStringRef*) and released, as
// UTF-8; empty when filling fails.
template <class Fill>
std::string HostText(Fill&& fill) {
    SUStringRef s = SU_INVALID;
    if (SUStringCreate(&s) != SU_ERROR_NONE) return {};
    std::string text;
    if (fill(&s) == SU_ERROR_NONE) text = Utf8FromSUString(s);
    SUStringRelease(&s);
    return text;
}
