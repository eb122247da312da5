#pragma once
// The program's one wide text type: UTF-16 code units, as the update product's
// protocols count them (form encoding and the browser body work per unit).

#include <string>
#include <string_view>

using WString = std::u16string;

// Bytes as UTF-8; every invalid or truncated sequence becomes one U+FFFD.
WString WideFromUtf8(std::string_view bytes);

// Text as UTF-8 bytes, wherever it meets the wire or libcurl: request bodies (ASCII once
// form-encoded, so the same bytes as any 8-bit code page), URLs, the user agent, header
// lines. An unpaired surrogate becomes U+FFFD, so such text does not come back unchanged.
std::string Utf8FromWide(std::u16string_view text);
