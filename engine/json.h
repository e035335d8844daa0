// The small JSON reader behind look documents. It accepts a little more than
// strict JSON (anything the C library's number conversion reads, unescaped
// control bytes, unterminated strings at the end of the text) and reports
// errors two ways: a false result for structural errors, and the number
// conversion's std::invalid_argument / std::out_of_range for text that is not
// a number where one is expected. Look documents tell the two apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bwk {

// One JSON value, owning its elements and members.
struct J {
    enum Kind : std::int32_t { null = 0, number = 1, string = 2, boolean = 3, array = 4, object = 5 };

    std::int32_t kind = null;
    double num = 0.0;
    bool flag = false;
    std::string str;
    std::vector<J> arr;
    std::map<std::string, J> obj;  // keys unique, byte-wise order; the last occurrence wins
};

// What a value of this kind is called in a message: "a number", "text", "true
// or false", "a list", "an object" or "null".
const char* jsonKindName(std::int32_t kind);

// A JSON string literal of the bytes of s: the quote mark, the backslash and
// the control characters (below 0x20) escaped, as \n, \r, \t or \u00XX; every
// other byte as it is (UTF-8 text stays UTF-8, DEL is allowed unescaped).
std::string jsonString(const std::string& s);

// Arrays and objects nested deeper than this make val return false instead of
// recursing further: pasted text comes from outside, and every level costs
// stack (in the reader and again when the tree is destroyed). Look documents
// nest two levels.
inline constexpr int kJsonMaxDepth = 256;

// Recursive-descent cursor over a byte text the caller keeps alive. Set pos to
// 0 and call val once for the root value; text after it is not read.
struct JP {
    const std::string* text = nullptr;
    std::size_t pos = 0;
    int depth = 0;  // arrays and objects currently open
    // Look documents read a backslash in a string as making the next byte
    // literal (\n is the letter n), as the effect always has. With `escapes`
    // set, strings are read as JSON writes them (jsonString): \b \f \n \r
    // \t and \uXXXX (a pair of them for a character beyond U+FFFF, a lone
    // half of a pair as U+FFFD) become the bytes they stand for, in UTF-8; a
    // \u without four hexadecimal digits is a structural error.
    bool escapes = false;

    // Reads one value at pos into j, which must be new. False on a structural
    // error; the number conversion's exceptions pass through.
    bool val(J& j);

private:
    // The steps of val, each starting at its value's first byte.
    bool str(J& j);
    bool escape(std::string& out);
    bool array(J& j);
    bool object(J& j);
    bool literal(J& j);
    void number(J& j);
    // After an element: true past a ',' (more follow), false past `close` or
    // when neither is there (`ended` tells which).
    bool more(char close, bool& ended);
};

}  // namespace bwk
