// Small text helpers the command-line host shares: names, options and
// headers are compared without regard to case, in ASCII only (the user's
// locale never changes what an option or a header means).
#pragma once

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

namespace bwk::cli {

// s with A-Z turned to a-z and every other byte kept.
inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// s without the spaces and tabs at either end.
inline std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

// s for one line of a message: control characters (a newline in a name)
// shown as escapes, so that they can't split the line or move the cursor.
inline std::string printable(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    std::string r;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') r += "\\n";
        else if (c == '\t') r += "\\t";
        else if (c == '\r') r += "\\r";
        else if (u < 0x20 || u == 0x7f) r += std::string("\\x") + kHex[u >> 4] + kHex[u & 15];
        else r += c;
    }
    return r;
}

// Whole text as a finite number, in the same syntax whatever the locale.
inline bool parseNumber(const std::string& text, double& out) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    double v = 0.0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// Whole text as a whole number, in the same syntax whatever the locale.
inline bool parseInt(const std::string& text, long& out) {
    const char* b = text.data();
    const char* e = b + text.size();
    long v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e || b == e) return false;
    out = v;
    return true;
}

// The lines of a program's output or a file: split at each '\n', each
// without a '\r' it ends with; a last line without its '\n' counts, an
// empty text has none.
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        if (!lines.back().empty() && lines.back().back() == '\r') lines.back().pop_back();
        start = end + 1;
    }
    return lines;
}

// s without the spaces and carriage returns at its end.
inline std::string trimEnd(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace bwk::cli
