#pragma once

#include <string>
#include <string_view>

namespace tarnvik {

// Text in messages: between double quotes, with \t \r \n \\ \' \" escapes, printable ASCII as
// itself and every other byte as \xNN in lower-case hex.
std::string quoted_form(std::string_view bytes);

// A reference or method ID in a message: "0x" and lower-case hex, 0x0 for null.
std::string pointer_text(const void* pointer);

}  // namespace tarnvik
