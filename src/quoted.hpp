#pragma once

#include <string>
#include <string_view>

namespace tarnvik {

// Text in messages: between double quotes, with \t \r \n \\ \' \" escapes, printable ASCII as
// itself and every other byte as \xNN in lower-case hex.
std::string quoted_form(std::string_view bytes);

// Text that a message shows as it is, such as an option's name or value: itself when every byte
// is printable ASCII other than " and \, otherwise its quoted form. A line break or a terminal's
// control byte in the text can then neither end the line nor rewrite it, and a text shown bare
// never starts with the quote that its quoted form starts with.
std::string plain_or_quoted(std::string_view bytes);

// A reference or method ID in a message: "0x" and lower-case hex, 0x0 for null.
std::string pointer_text(const void* pointer);

}  // namespace tarnvik
