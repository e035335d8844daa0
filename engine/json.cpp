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
    const std::string& t = *text;
    skipSpace(t, pos);
    if (pos >= t.size()) return false;
    const char c = t[pos];

    if (c == '"') {
        // No escape is translated: a backslash makes the next byte literal.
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

    if (c == '[') {
        if (depth >= kJsonMaxDepth) return false;
        const Level level(depth);
        j.kind = J::array;
        ++pos;
        skipSpace(t, pos);
        if (pos < t.size() && t[pos] == ']') {
            ++pos;
            return true;
        }
        for (;;) {
            J e;
            if (!val(e)) return false;
            j.arr.push_back(std::move(e));
            skipSpace(t, pos);
            if (pos < t.size() && t[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < t.size() && t[pos] == ']') {
                ++pos;
                return true;
            }
            return false;
        }
    }

    if (c == '{') {
        if (depth >= kJsonMaxDepth) return false;
        const Level level(depth);
        j.kind = J::object;
        ++pos;
        skipSpace(t, pos);
        if (pos < t.size() && t[pos] == '}') {
            ++pos;
            return true;
        }
        for (;;) {
            J key;
            if (!val(key) || key.kind != J::string) return false;
            skipSpace(t, pos);
            if (pos >= t.size() || t[pos++] != ':') return false;
            J v;
            if (!val(v)) return false;
            j.obj.insert_or_assign(std::move(key.str), std::move(v));
            skipSpace(t, pos);
            if (pos < t.size() && t[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < t.size() && t[pos] == '}') {
                ++pos;
                return true;
            }
            return false;
        }
    }

    // Literals by their bytes alone; what follows them is the caller's business.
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

    // Anything else is handed to the number conversion, in place: the string's
    // buffer is NUL-terminated, so nothing is copied per number.
    const NumberRead<double> n = readDouble(t.c_str() + pos);
    if (n.used == 0) throw std::invalid_argument("JSON: not a number");
    if (n.overflow) throw std::out_of_range("JSON: number out of range");
    j.kind = J::number;
    j.num = n.value;
    pos += n.used;
    return true;
}

}  // namespace bwk
