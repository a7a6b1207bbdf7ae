// xmlText.cpp: a strict UTF-8 reader (no overlong forms, no surrogates,
// nothing past U+10FFFF) and the XML 1.0 character test on top of it.
#include "xmlText.h"

#include <cstdint>

namespace cimxml {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// The character starting at text[*pos], moving *pos past it; kInvalid for
// a malformed sequence, past its first byte only.
char32_t nextCharacter(std::string_view text, size_t *pos) noexcept {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    uint8_t lead = byte(*pos);
    ++*pos;
    if (lead < 0x80) return lead;
    struct Form {
        uint8_t mask, bits;
        int length;
        char32_t least;
    };
    static constexpr Form kForms[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
    for (const auto &form : kForms) {
        if ((lead & form.mask) != form.bits) continue;
        size_t start = *pos;
        if (text.size() - start < size_t(form.length - 1)) return kInvalid;
        char32_t c = lead & uint8_t(~form.mask);
        for (int i = 0; i < form.length - 1; ++i) {
            if ((byte(start + i) & 0xC0) != 0x80) return kInvalid;
            c = (c << 6) | (byte(start + i) & 0x3F);
        }
        if (c < form.least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kInvalid;
        *pos = start + form.length - 1;
        return c;
    }
    return kInvalid;
}

bool isXmlCharacter(char32_t c) noexcept {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

} // namespace

bool isXmlText(std::string_view text) noexcept {
    for (size_t pos = 0; pos < text.size();) {
        // Printable ASCII, by far the most of any text, needs no decoding.
        if (auto b = static_cast<uint8_t>(text[pos]); b >= 0x20 && b < 0x7F) {
            ++pos;
            continue;
        }
        if (!isXmlCharacter(nextCharacter(text, &pos))) return false;
    }
    return true;
}

std::string xmlText(std::string_view text) {
    if (isXmlText(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        if (isXmlCharacter(nextCharacter(text, &pos))) {
            out.append(text.substr(start, pos - start));
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

} // namespace cimxml
