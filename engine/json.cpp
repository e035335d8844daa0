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
    if (literal(j)) return true;
    number(j);
    return true;
}

bool JP::str(J& j) {
    // No escape is translated: a backslash makes the next byte literal.
    const std::string& t = *text;
    j.kind = J::string;
    ++pos;
    while (pos < t.size()) {
        if (t[pos] == '"') {
            ++pos;
            return true;
        }
        if (t[pos] == '\\' && pos + 1 < t.size()) ++pos;
        j.str.push_back(t[pos]);
        ++pos;
    }
    return true;  // unterminated: the string ends with the text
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
    if (depth >= kJsonMaxDepth) return false;
    const Level level(depth);
    j.kind = J::array;
    ++pos;
    skipSpace(*text, pos);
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
    if (n.used == 0) throw std::invalid_argument("JSON: not a number");
    if (n.overflow) throw std::out_of_range("JSON: number out of range");
    j.kind = J::number;
    j.num = n.value;
    pos += n.used;
}

const char* jsonKindName(std::int32_t kind) {
    switch (kind) {
        case J::number: return "a number";
        case J::string: return "text";
        case J::boolean: return "true or false";
        case J::array: return "a list";
        case J::object: return "an object";
    }
    return "null";
}

}  // namespace bwk
