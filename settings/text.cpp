#include "settings/text.hpp"

#include <charconv>
#include <cstdio>

namespace abc {

std::string integer_range_text(std::int64_t lo, std::int64_t hi)
{
    return "an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
}

std::string exact_text(double x)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

std::string exact_list(std::span<const double> xs)
{
    std::string text;
    for (const double x : xs) {
        text += text.empty() ? "" : ",";
        text += exact_text(x);
    }
    return text;
}

std::vector<std::string_view> comma_fields(std::string_view text)
{
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        fields.push_back(text.substr(from,
                                     comma == std::string_view::npos ? comma : comma - from));
        if (comma == std::string_view::npos) {
            return fields;
        }
        from = comma + 1;
    }
}

std::string six_digits(double x)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", x);
    return text;
}

int digits_apart(double x, double other)
{
    if (x == other) {
        return 6;
    }
    for (int digits = 6; digits < 17; ++digits) {
        char a[40];
        char b[40];
        std::snprintf(a, sizeof a, "%.*g", digits, x);
        std::snprintf(b, sizeof b, "%.*g", digits, other);
        if (std::string_view(a) != std::string_view(b)) {
            return digits;
        }
    }
    return 17;
}

std::string text_apart(double x, double other)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits_apart(x, other), x);
    return text;
}

namespace {

// The length of the UTF-8 sequence starting text[at] and its code point,
// or 0 when the bytes there are not one (overlong forms, surrogates and
// code points beyond U+10FFFF included).
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t n = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        n = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (at + n > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Code points that print as nothing, or move or break the line.
bool invisible(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F)
        || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

}  // namespace

std::string quote(std::string_view text)
{
    // A message stays a line: a long value (a whole file read as one
    // field) is cut, saying how long it was.
    constexpr std::size_t shown_bytes = 160;
    const std::size_t limit = text.size() > 2 * shown_bytes ? shown_bytes : text.size();
    std::string out = "'";
    std::size_t at = 0;
    while (at < limit) {
        char32_t code = 0;
        std::size_t n = utf8_sequence(text, at, code);
        const bool shown = n > 0 && !invisible(code);
        if (n == 0) {
            n = 1;
        }
        if (shown && code == '\\') {
            out += "\\\\";
        } else if (shown) {
            out.append(text.substr(at, n));
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x",
                              static_cast<unsigned>(static_cast<unsigned char>(text[at + i])));
                out += hex;
            }
        }
        at += n;
    }
    if (at < text.size()) {
        return out + "'... (cut; " + std::to_string(text.size()) + " bytes in all)";
    }
    return out + "'";
}

}  // namespace abc
