// Text helpers of the first generation: the HRESULT text of its file and XML errors, and the
// conversions between wide text and UTF-8 that every module uses on the way to files and streams.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "dll_management_internal.h"

namespace dll_management::Internal {

// Turns error numbers and text into the wide strings that error reports carry, and converts
// between UTF-8 and wide text. A file error number passes through HResultFromErrno and
// GetHResultText, and GetFileErrorDetails appends the system's message, widened by WidenUtf8. The
// two converters keep no state and replace what they cannot represent with U+FFFD instead of
// failing, so damaged text still yields a usable string.
std::wstring GetHResultText(std::int32_t code) {
    // Eight hexadecimal digits are the most a 32-bit code needs, plus the terminator.
    wchar_t digits[9];
    std::swprintf(digits, sizeof digits / sizeof digits[0], L"%x",
                  static_cast<unsigned>(static_cast<std::uint32_t>(code)));
    return std::wstring(L"HRESULT error code = 0x") + digits;
}

std::int32_t HResultFromErrno(int errorNumber) noexcept {
    switch (errorNumber) {
        case ENOENT:
            return static_cast<std::int32_t>(0x80070002);
        case EACCES:
            return static_cast<std::int32_t>(0x80070005);
        case ENOSPC:
            return static_cast<std::int32_t>(0x80070070);
        default:
            return kEFail;
    }
}

std::wstring GetFileErrorDetails(int errorNumber) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in the buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return GetHResultText(HResultFromErrno(errorNumber)) + L": " + WidenUtf8(text, std::strlen(text));
}

std::wstring WidenUtf8(const char* text, std::size_t length) {
    std::wstring wide;
    // Each pass consumes at least one byte and appends one character, so length is an upper bound.
    wide.reserve(length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        std::size_t extra = 0;
        char32_t code = 0;
        // The smallest code point that needs this sequence length; a smaller result is an overlong
        // form and is rejected below.
        char32_t minimum = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
            minimum = 0x10000;
        } else {
            wide += L'\uFFFD';
            ++i;
            continue;
        }
        std::size_t taken = 1;
        // For a sequence cut off by the end, the loop is skipped and taken stays 1, so only the
        // lead byte is consumed.
        bool valid = i + extra < length;  // every continuation byte is there
        for (; valid && taken <= extra; ++taken) {
            const unsigned char next = bytes[i + taken];
            if ((next & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid || code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            wide += L'\uFFFD';
            // A byte that broke the sequence is not counted in taken, so it is read again as a
            // lead: E2 41 42 gives U+FFFD, then "AB".
            i += taken;
            continue;
        }
        wide += static_cast<wchar_t>(code);
        i += extra + 1;
    }
    return wide;
}

std::wstring WidenUtf8(const std::string& text) { return WidenUtf8(text.data(), text.size()); }

std::string NarrowToUtf8(const std::wstring& text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (const wchar_t character : text) {
        // The unsigned type turns a negative wchar_t into a huge value, which the range check
        // catches.
        auto code = static_cast<char32_t>(character);
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            narrow += static_cast<char>(code);
        } else if (code < 0x800) {
            narrow += static_cast<char>(0xC0 | (code >> 6));
            narrow += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            narrow += static_cast<char>(0xE0 | (code >> 12));
            narrow += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            narrow += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            narrow += static_cast<char>(0xF0 | (code >> 18));
            narrow += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            narrow += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            narrow += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return narrow;
}
}  // namespace dll_management::Internal
