#include "engine/cube.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/number.h"

namespace bwk {

namespace {

// What the lines say, gathered before anything is checked.
struct Collected {
    int size = 0;
    bool oneD = false;
    float domainMin[3] = {0.0f, 0.0f, 0.0f};
    float domainMax[3] = {1.0f, 1.0f, 1.0f};
    std::vector<float> values;
};

bool isKey(const std::string& word, std::string_view keyword) {
    return word.size() == keyword.size() &&
           std::equal(word.begin(), word.end(), keyword.begin(), [](char a, char b) {
               return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
           });
}

bool startsLikeNumber(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// One line, split into words by a stream that reads numbers the classic way
// (the caller imbues it with the classic locale once). A failed number
// extraction stores 0 and stops the extractions after it, which is what
// keyword lines rely on. Returns false when a data line fails the whole file.
bool readLine(std::istringstream& ls, Collected& c) {
    std::string key;
    if (!(ls >> key)) return true;

    if (isKey(key, "LUT_3D_SIZE")) {
        ls >> c.size;
    } else if (isKey(key, "LUT_1D_SIZE")) {
        c.oneD = true;
        ls >> c.size;
    } else if (isKey(key, "DOMAIN_MIN")) {
        ls >> c.domainMin[0] >> c.domainMin[1] >> c.domainMin[2];
    } else if (isKey(key, "DOMAIN_MAX")) {
        ls >> c.domainMax[0] >> c.domainMax[1] >> c.domainMax[2];
    } else if (startsLikeNumber(key[0])) {
        // The stream refuses a number beyond the float range, as it refuses
        // a word that is not a number: such a line is skipped.
        float g = 0.0f, b = 0.0f;
        if (!(ls >> g >> b)) return true;
        const NumberRead<float> r = readFloat(key.c_str());
        if (r.used == 0 || r.overflow) return false;
        c.values.push_back(r.value);
        c.values.push_back(g);
        c.values.push_back(b);
    }
    return true;
}

// 1D table of n entries (n >= 2) to the 33-point cube: each output channel
// follows its own axis through that channel's curve.
void expand1D(const std::vector<float>& table, int n, Lut& out) {
    constexpr int N = kCubeFrom1DSize;
    float curve[3][N];
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < N; ++i) {
            const float p = (static_cast<float>(i) * 0.03125f) * static_cast<float>(n - 1);
            const int k = std::min(static_cast<int>(std::floor(p)), n - 2);
            const float f = p - static_cast<float>(k);
            const float a = table[3 * static_cast<std::size_t>(k) + c];
            const float b = table[3 * static_cast<std::size_t>(k + 1) + c];
            curve[c][i] = (1.0f - f) * a + f * b;
        }
    }
    out.size = N;
    out.data.resize(3 * static_cast<std::size_t>(N) * N * N);
    float* d = out.data.data();
    for (int b = 0; b < N; ++b)
        for (int g = 0; g < N; ++g)
            for (int r = 0; r < N; ++r) {
                *d++ = curve[0][r];
                *d++ = curve[1][g];
                *d++ = curve[2][b];
            }
}

// Whether count triples cover size^3 grid points, without forming size^3.
bool holdsCube(std::size_t triples, std::uint64_t size) { return triples / size / size >= size; }

bool fail(std::string* err, const char* message) {
    if (err) *err = message;
    return false;
}

}  // namespace

bool parseCube(const std::string& text, Lut& out, std::string* err) {
    Collected c;
    try {
        std::istringstream ls;
        ls.imbue(std::locale::classic());
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::size_t first = start;
            while (first < end && (text[first] == ' ' || text[first] == '\t' || text[first] == '\r')) ++first;
            if (first < end && text[first] != '#') {
                ls.clear();
                ls.str(text.substr(first, end - first));
                if (!readLine(ls, c)) return fail(err, "A line in the file isn't a number");
            }
            start = end + 1;
        }
    } catch (...) {
        return fail(err, "A line in the file isn't a number");
    }

    if (!std::all_of(c.values.begin(), c.values.end(), [](float v) { return std::isfinite(v); }))
        return fail(err, "The file holds a value that isn't a number");
    for (int ch = 0; ch < 3; ++ch)
        if (!(c.domainMax[ch] > c.domainMin[ch])) return fail(err, "DOMAIN_MAX has to be above DOMAIN_MIN");
    if (c.size < 2) return fail(err, "No LUT_3D_SIZE or LUT_1D_SIZE line");

    out.size = 0;
    out.data.clear();
    std::copy(c.domainMin, c.domainMin + 3, out.domainMin);
    std::copy(c.domainMax, c.domainMax + 3, out.domainMax);

    const std::size_t triples = c.values.size() / 3;
    const std::size_t n = static_cast<std::size_t>(c.size);
    if (c.oneD ? triples < n : !holdsCube(triples, n))
        return fail(err, "The file is shorter than its size says");

    if (c.oneD) {
        expand1D(c.values, c.size, out);
    } else {
        // Values beyond the grid are dropped; the copy is sized exactly.
        out.data.assign(c.values.begin(), c.values.begin() + static_cast<std::ptrdiff_t>(3 * n * n * n));
        out.size = c.size;
    }
    return true;
}

namespace {

// Text for one line of the file: nothing that ends the line or the title.
std::string lineSafe(const std::string& s) {
    std::string r = s;
    for (char& c : r) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = ' ';
        else if (c == '"') c = '\'';
        else if (c == '\\') c = '/';
    }
    return r;
}

void appendNumber(std::string& text, float v) {
    char buf[64];
    if (v == 0.0f) v = 0.0f;  // no "-0.000000"
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    text.append(buf, ec == std::errc() ? end : buf);
}

void appendTriple(std::string& text, const float* v) {
    appendNumber(text, v[0]);
    text += ' ';
    appendNumber(text, v[1]);
    text += ' ';
    appendNumber(text, v[2]);
    text += '\n';
}

}  // namespace

bool cubeText(const Lut& lut, const std::string& title, const std::vector<std::string>& comments,
              std::string& text, std::string* err) {
    auto finite = [](float v) { return std::isfinite(v); };
    if (!std::all_of(lut.data.begin(), lut.data.end(), finite) ||
        !std::all_of(lut.domainMin, lut.domainMin + 3, finite) ||
        !std::all_of(lut.domainMax, lut.domainMax + 3, finite)) {
        if (err) *err = "The LUT holds a value that isn't a number";
        return false;
    }
    std::string t = "TITLE \"" + lineSafe(title) + "\"\n";
    for (const std::string& c : comments) t += "# " + lineSafe(c) + "\n";
    t += "LUT_3D_SIZE " + std::to_string(lut.size) + "\n";
    const bool unitDomain = std::all_of(lut.domainMin, lut.domainMin + 3, [](float v) { return v == 0.0f; }) &&
                            std::all_of(lut.domainMax, lut.domainMax + 3, [](float v) { return v == 1.0f; });
    if (!unitDomain) {
        t += "DOMAIN_MIN ";
        appendTriple(t, lut.domainMin);
        t += "DOMAIN_MAX ";
        appendTriple(t, lut.domainMax);
    }
    t.reserve(t.size() + lut.data.size() / 3 * 30);
    for (std::size_t i = 0; i + 2 < lut.data.size(); i += 3) appendTriple(t, lut.data.data() + i);
    text = std::move(t);
    return true;
}

}  // namespace bwk
