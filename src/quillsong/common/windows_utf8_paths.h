#pragma once

// UTF-8 paths on Windows, for the whole program.
//
// The program keeps all text as UTF-8, and makes paths from that text everywhere (arguments, the
// environment, stored traces, the desktop's fields). On Windows a std::filesystem::path holds
// UTF-16, and GNU libstdc++ builds it from narrow text with the C library's "C" locale, which
// takes the bytes one by one: the UTF-8 of a Khmer file name becomes Latin-1 letters, and the file
// is not found. (The other way, path::string(), libstdc++ already writes UTF-8.)
//
// This header is given to every C++ file of the Windows build (-include, set in CMakeLists.txt).
// It supplies the one conversion libstdc++ uses for that step - narrow to wide through
// codecvt<wchar_t, char, mbstate_t> - as a UTF-8 decoder, so that every path made from text is
// right without a helper at each of its many places. Malformed UTF-8 fails the conversion as
// before (libstdc++ throws filesystem_error). path_from_utf8 (common/platform.h) states the intent
// where code wants to be explicit; cli/main.cpp checks at start that this header took effect.

#if defined(_WIN32) && defined(__cplusplus)

#include <locale>
#include <string>

#endif

#if defined(_WIN32) && defined(__cplusplus) && defined(__GLIBCXX__)

namespace std {
// clang-format off
_GLIBCXX_BEGIN_NAMESPACE_VERSION
// clang-format on

template <>
inline bool __str_codecvt_in_all(const char* first, const char* last, wstring& out,
                                 const codecvt<wchar_t, char, mbstate_t>& /*unused*/) {
    out.clear();
    out.reserve(static_cast<size_t>(last - first));
    const auto* p = reinterpret_cast<const unsigned char*>(first);
    const auto* end = reinterpret_cast<const unsigned char*>(last);
    while (p < end) {
        char32_t c = *p;
        int extra = 0;
        char32_t least = 0;
        if (c < 0x80) {
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            c &= 0x1F;
            least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            c &= 0x0F;
            least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            c &= 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        if (end - p <= extra) {
            return false;
        }
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            c = (c << 6) | (p[i] & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
        p += extra + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return true;
}

// clang-format off
_GLIBCXX_END_NAMESPACE_VERSION
// clang-format on
}  // namespace std

#endif
