// Text as zkthost prints it where it is not a value: names, declarations, faults, messages and
// reports. What a terminal would act on (control characters, C1 controls among them) and bytes
// that are not UTF-8 are written as escapes, so that no text a plug-in chose can start a line of
// its own, move the cursor or hide what follows.
#pragma once

#include <string>
#include <string_view>

namespace zkthost {

// Whether the text is well-formed UTF-8 without a control character: it prints as it is.
bool isPrintableText(std::string_view text);

// The text as it is when it is printable; otherwise with `\n`, `\r` and `\t`, `\u00XX` for every
// other control character (U+0000 to U+001F, U+007F to U+009F), `\xNN` for each byte that is not
// part of well-formed UTF-8, and every backslash doubled, so that the escapes read back.
std::string printableText(std::string_view text);

// Text of several lines, each made printable, the line breaks between them kept.
std::string printableLines(std::string_view text);

// The text in double quotes, escaped as printableText escapes it, and `\"` and `\\` always.
std::string quotedText(std::string_view text);

}  // namespace zkthost
