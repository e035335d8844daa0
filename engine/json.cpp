/*
 * Turns JSON text into a tree of J values by recursive descent, and turns byte strings back into
 * JSON string literals. One cursor, pos, is shared by all the steps: val skips white space and
 * picks a step by the first byte, and array and object call val again for what they hold. Each
 * step that succeeds leaves pos just past what it consumed, so the next one can start there. The
 * depth counter is shared too and bounds the recursion.
 */
#include "engine/json.h"

#include <stdexcept>

#include "engine/number.h"

namespace bwk {

namespace {

// The white space of the classic character classification, on bytes.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skipSpace(const std::string& t, std::size_t& pos) {
    while (pos < t.size() && isSpace(t[pos])) ++pos;
}

// Counts one open array or object for as long as it is being read.
struct Level {
    // A reference to the parser's own counter, so the destructor restores it on every way out of
    // array or object, including early returns and exceptions from number.
    int& depth;
    explicit Level(int& d) : depth(d) { ++depth; }
    ~Level() { --depth; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
};

}  // namespace

bool JP::val(J& j) {
    skipSpace(*text, pos);
    if (pos >= text->size()) return false;
    switch ((*text)[pos]) {
        case '"': return str(j);
        case '[': return array(j);
        case '{': return object(j);
        default: break;
    }
    // Literals must be tried first, because number throws on text it can't convert instead of
    // returning false.
    if (literal(j)) return true;
    number(j);
    return true;
}

bool JP::str(J& j) {
    // Without `escapes` no escape is translated: a backslash makes the next
    // byte literal.
    const std::string& t = *text;
    j.kind = J::string;
    ++pos;
    while (pos < t.size()) {
        if (t[pos] == '"') {
            ++pos;
            return true;
        }
        // A backslash that is the last byte of the text fails this test and is stored as an
        // ordinary byte. The test also guarantees escape a byte to read.
        if (t[pos] == '\\' && pos + 1 < t.size()) {
            ++pos;
            if (escapes) {
                if (!escape(j.str)) return false;
                // escape has already moved pos past the whole sequence, so the push below must be
                // skipped. Without escapes that push stores the byte after the backslash, which is
                // why \" does not end the string.
                continue;
            }
        }
        j.str.push_back(t[pos]);
        ++pos;
    }
    return true;  // unterminated: the string ends with the text
}

namespace {

// Four hexadecimal digits at t[at], or -1.
long hex4(const std::string& t, std::size_t at) {
    // Digits cut short by the end of the text count as missing, which also keeps the loop in
    // bounds.
    if (at + 4 > t.size()) return -1;
    long v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const char c = t[k];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Expects a code point that is not a surrogate half; escape replaces those beforehand. For
// example, 0xE9 takes the two-byte branch and gives C3 A9.
void appendUtf8(std::string& out, long c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

bool JP::escape(std::string& out) {
    // pos is at the byte after the backslash.
    const std::string& t = *text;
    const char c = t[pos++];
    switch (c) {
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': break;
        default: out.push_back(c); return true;  // \" \\ \/, and any other byte as it is
    }
    long code = hex4(t, pos);
    if (code < 0) return false;
    pos += 4;
    if (code >= 0xD800 && code <= 0xDBFF) {
        // pos may equal the text's size here, which compare accepts as an empty range. When no low
        // half follows, pos stays put, so the next escape is read on its own.
        const long low = t.compare(pos, 2, "\\u") == 0 ? hex4(t, pos + 2) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            pos += 6;
        } else {
            code = 0xFFFD;
        }
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
        code = 0xFFFD;
    }
    appendUtf8(out, code);
    return true;
}

bool JP::more(char close, bool& ended) {
    const std::string& t = *text;
    skipSpace(t, pos);
    ended = false;
    if (pos < t.size() && t[pos] == ',') {
        ++pos;
        return true;
    }
    if (pos < t.size() && t[pos] == close) {
        ++pos;
        ended = true;
    }
    return false;
}

bool JP::array(J& j) {
    // Tested before Level counts this array, so kJsonMaxDepth open levels are accepted and the
    // next one is refused.
    if (depth >= kJsonMaxDepth) return false;
    const Level level(depth);
    j.kind = J::array;
    ++pos;
    skipSpace(*text, pos);
    // The empty array is handled only here. Once the loop runs, a value must follow every comma,
    // so a closing bracket is not taken as the end there.
    if (pos < text->size() && (*text)[pos] == ']') {
        ++pos;
        return true;
    }
    bool ended = false;
    do {
        J e;
        if (!val(e)) return false;
        j.arr.push_back(std::move(e));
    } while (more(']', ended));
    // False when more found neither a comma nor the bracket, as in "[1 2]" or text that stops
    // early.
    return ended;
}

bool JP::object(J& j) {
    if (depth >= kJsonMaxDepth) return false;
    const Level level(depth);
    const std::string& t = *text;
    j.kind = J::object;
    ++pos;
    skipSpace(t, pos);
    if (pos < t.size() && t[pos] == '}') {
        ++pos;
        return true;
    }
    bool ended = false;
    do {
        J key;
        // The key goes through val like any other value, so it may have white space before it, and
        // a key of another kind is parsed first and then rejected.
        if (!val(key) || key.kind != J::string) return false;
        skipSpace(t, pos);
        if (pos >= t.size() || t[pos++] != ':') return false;
        J v;
        if (!val(v)) return false;
        j.obj.insert_or_assign(std::move(key.str), std::move(v));
    } while (more('}', ended));
    return ended;
}

bool JP::literal(J& j) {
    // Literals by their bytes alone; what follows them is the caller's business.
    const std::string& t = *text;
    if (t.compare(pos, 4, "true") == 0) {
        j.kind = J::boolean;
        j.flag = true;
        pos += 4;
        return true;
    }
    // The flag is left alone: j is new, so it is already false. The null branch relies on the
    // default kind in the same way.
    if (t.compare(pos, 5, "false") == 0) {
        j.kind = J::boolean;
        pos += 5;
        return true;
    }
    if (t.compare(pos, 4, "null") == 0) {
        pos += 4;
        return true;
    }
    return false;
}

void JP::number(J& j) {
    // Anything else is handed to the number conversion, in place: the string's
    // buffer is NUL-terminated, so nothing is copied per number.
    const NumberRead<double> n = readDouble(text->c_str() + pos);
    // Both checks come before j and pos change; a conversion that used no bytes would leave the
    // cursor where it was.
    if (n.used == 0) throw std::invalid_argument("JSON: not a number");
    if (n.overflow) throw std::out_of_range("JSON: number out of range");
    j.kind = J::number;
    j.num = n.value;
    pos += n.used;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (const unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static const char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

const char* jsonKindName(std::int32_t kind) {
    switch (kind) {
        case J::number: return "a number";
        case J::string: return "text";
        case J::boolean: return "true or false";
        case J::array: return "a list";
        case J::object: return "an object";
    }
    // Reached by J::null and by any value outside the enumeration.
    return "null";
}

}  // namespace bwk
