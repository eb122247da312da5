#pragma once
// The program's one wide text type: UTF-16 code units, as the update product's
// protocols count them (form encoding and the browser body work per unit).

#include <string>
#include <string_view>

using WString = std::u16string;

// Bytes as UTF-8; every invalid or truncated sequence becomes one U+FFFD.
WString WideFromUtf8(std::string_view bytes);

// For display and logging only; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromWide(std::u16string_view text);
