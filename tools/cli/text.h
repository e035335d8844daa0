// Small text helpers the command-line host shares: names, options and
// headers are compared without regard to case, in ASCII only (the user's
// locale never changes what an option or a header means).
#pragma once

#include <string>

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

}  // namespace bwk::cli
