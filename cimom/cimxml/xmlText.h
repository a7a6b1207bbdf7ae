// xmlText.h: the characters an XML 1.0 document may hold, in UTF-8. A
// request's texts are held to them, and an answer's are made to fit them,
// so that neither side ever sees bytes the other cannot read.
#pragma once

#include <string>
#include <string_view>

namespace cimxml {

// Whether text is UTF-8 made only of characters XML 1.0 allows.
bool isXmlText(std::string_view text) noexcept;

// text with each byte sequence that is not such a character replaced by
// U+FFFD, the replacement character.
std::string xmlText(std::string_view text);

} // namespace cimxml
