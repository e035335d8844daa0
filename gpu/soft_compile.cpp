/*
 * Checks a kernel source text against the one built in by comparing tokens, so spacing and
 * comments outside directives make no difference. Both texts go through the same parser, which
 * splits off the leading definitions, checks brackets and kernel signatures, and records where
 * each kernel lies among the tokens. The definitions are then compared by value, the text around
 * the kernels as a whole, and each kernel with the built-in one of its name. The first failure
 * ends the work with a message in compiler style. No code is generated: success yields kernel
 * names and their parameter bindings.
 */
#include "gpu/soft_compile.h"

#include <cctype>
#include <map>
#include <string_view>

#include "gpu/compiled_kernels.h"
#include "gpu/uniforms.h"

namespace bwk::msl {
namespace {

struct Token {
    std::string text;
    // Counted from 1 and used for messages only; comparisons look at the text alone.
    int line = 0;
};

// Splits source text into tokens: preprocessor lines whole, identifiers,
// numbers (with their suffixes), and single punctuation characters.
// Comments and whitespace separate tokens and are dropped.
std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    int line = 1;
    std::size_t i = 0;
    // Stays true through leading blanks, so an indented '#' still starts a directive, while one
    // after another token is plain punctuation.
    bool lineStart = true;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\n') {
            ++line;
            ++i;
            lineStart = true;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        // Stops before the newline, which the main loop must see to count the line and set
        // lineStart again.
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            i += 2;
            while (i + 1 < s.size() && !(s[i] == '*' && s[i + 1] == '/')) {
                if (s[i] == '\n') ++line;
                ++i;
            }
            i = std::min(i + 2, s.size());
            continue;
        }
        const bool wasLineStart = lineStart;
        lineStart = false;
        if (c == '#' && wasLineStart) {
            std::size_t e = s.find('\n', i);
            if (e == std::string_view::npos) e = s.size();
            // Trailing blanks go, a '\r' included, so line endings cannot make two directives
            // differ. Spacing inside the directive is kept.
            std::string t(s.substr(i, e - i));
            while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
            out.push_back({t, line});
            i = e;
            continue;
        }
        // A character that starts no word or number stays alone: "[[" becomes two "[" tokens,
        // which parseParam relies on.
        std::size_t j = i + 1;
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))) {
            // A sign belongs to the number only after an exponent letter: "1e-3f" is one token,
            // "1-3" is three.
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.' ||
                                    ((s[j] == '+' || s[j] == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E')))) {
                ++j;
            }
        }
        out.push_back({std::string(s.substr(i, j - i)), line});
        i = j;
    }
    return out;
}

std::string at(const Token& t) { return "program_source:" + std::to_string(t.line) + ": error: "; }

// Kernel ranges are indexes into body, so body must not change once they are recorded.
struct Parsed {
    std::map<std::string, std::string> defines;
    std::vector<Token> body;  // tokens after the definitions
    struct Kernel {
        std::string name;
        // From the word "kernel" to one past the closing brace.
        std::size_t begin = 0, end = 0;  // token range of the whole definition
        std::vector<KernelParam> params;
    };
    std::vector<Kernel> kernels;
};

// Index of the bracket that closes the one at open, or t.size() when there is none. Only that kind
// of bracket is counted, which is enough because parse has already checked the nesting. For "( a (
// b ) )" and open 0, depth goes 1, 2, 1, 0 and the result is 5.
std::size_t matching(const std::vector<Token>& t, std::size_t open) {
    const std::string o = t[open].text;
    const std::string c = o == "(" ? ")" : o == "[" ? "]" : "}";
    int depth = 0;
    for (std::size_t i = open; i < t.size(); ++i) {
        if (t[i].text == o) ++depth;
        if (t[i].text == c && --depth == 0) return i;
    }
    return t.size();
}

// Reads the binding of one parameter, the tokens b up to but not including e; the range must not
// be empty. The type is searched first because the attribute comes after it and is checked against
// it. "texture2d<float> src [[texture(0)]]" gives texture2d with index 0.
bool parseParam(const std::vector<Token>& t, std::size_t b, std::size_t e, KernelParam& p, std::string& msg) {
    bool tex2 = false, tex3 = false, found = false;
    for (std::size_t i = b; i < e; ++i) {
        if (t[i].text == "texture2d") tex2 = true;
        if (t[i].text == "texture3d") tex3 = true;
    }
    for (std::size_t i = b; i + 1 < e; ++i) {
        if (t[i].text != "[" || t[i + 1].text != "[") continue;
        const std::size_t a = i + 2;
        if (a < e && t[a].text == "thread_position_in_grid") {
            p = {KernelParam::threadPosition, 0};
            found = true;
        } else if (a + 3 < e && (t[a].text == "texture" || t[a].text == "buffer") && t[a + 1].text == "(" &&
                   t[a + 3].text == ")") {
            const std::string& n = t[a + 2].text;
            // Digits only, and at most two, so std::stoi below can neither throw nor overflow.
            if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 2) {
                msg = at(t[a + 2]) + "invalid index '" + n + "'";
                return false;
            }
            const bool isTexture = t[a].text == "texture";
            if (isTexture != (tex2 || tex3)) {
                msg = at(t[a]) + "'" + t[a].text + "' attribute on a parameter of the wrong type";
                return false;
            }
            p = {isTexture ? (tex3 ? KernelParam::texture3d : KernelParam::texture2d) : KernelParam::buffer,
                 std::stoi(n)};
            found = true;
        }
    }
    // A parameter whose attribute is none of the three kinds handled above ends here too.
    if (!found) {
        msg = at(t[b]) + "kernel parameter without a binding attribute";
        return false;
    }
    return true;
}

// Fills out, which must start empty since kernels are appended to it; after a failure it may be
// partly filled.
bool parse(const std::string& text, Parsed& out, std::string& msg) {
    std::vector<Token> all = tokenize(text);
    std::size_t i = 0;
    for (; i < all.size() && all[i].text.rfind("#define", 0) == 0; ++i) {
        // The name and exactly one value token must remain after "#define": " N 3" passes, " N -1"
        // makes three tokens and fails. Line numbers restart in this inner call, so the message
        // uses the outer token.
        const auto words = tokenize(all[i].text.substr(7));
        if (words.size() != 2) {
            msg = at(all[i]) + "malformed definition";
            return false;
        }
        out.defines[words[0].text] = words[1].text;
    }
    out.body.assign(all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
    const auto& t = out.body;

    // Brackets must balance.
    std::vector<std::size_t> stack;
    // The stack holds positions, so an unclosed bracket can be reported at its own line. Angle
    // brackets are left out because they also serve as comparisons.
    for (std::size_t k = 0; k < t.size(); ++k) {
        const std::string& s = t[k].text;
        if (s == "(" || s == "[" || s == "{") stack.push_back(k);
        if (s == ")" || s == "]" || s == "}") {
            const char want = s == ")" ? '(' : s == "]" ? '[' : '{';
            if (stack.empty() || t[stack.back()].text[0] != want) {
                msg = at(t[k]) + "extraneous '" + s + "'";
                return false;
            }
            stack.pop_back();
        }
    }
    if (!stack.empty()) {
        const std::string& o = t[stack.back()].text;
        msg = at(t[stack.back()]) + "expected '" + (o == "(" ? ")" : o == "[" ? "]" : "}") + "'";
        return false;
    }

    // Every uniform the source indexes must be defined.
    for (std::size_t k = 0; k + 3 < t.size(); ++k) {
        if (t[k].text == "P" && t[k + 1].text == "[" && t[k + 3].text == "]" &&
            (std::isalpha(static_cast<unsigned char>(t[k + 2].text[0])) || t[k + 2].text[0] == '_') &&
            !out.defines.count(t[k + 2].text)) {
            msg = at(t[k + 2]) + "use of undeclared identifier '" + t[k + 2].text + "'";
            return false;
        }
    }

    // Kernels: "kernel void name(params) { body }".
    for (std::size_t k = 0; k + 3 < t.size(); ++k) {
        if (t[k].text != "kernel") continue;
        if (t[k + 1].text != "void" || t[k + 3].text != "(") {
            msg = at(t[k]) + "malformed kernel declaration";
            return false;
        }
        Parsed::Kernel kern;
        kern.name = t[k + 2].text;
        kern.begin = k;
        const std::size_t close = matching(t, k + 3);
        if (close + 1 >= t.size() || t[close + 1].text != "{") {
            msg = at(t[k]) + "kernel '" + kern.name + "' has no body";
            return false;
        }
        kern.end = matching(t, close + 1) + 1;
        std::size_t start = k + 4;
        int depth = 0;
        // Commas inside brackets do not separate parameters: in "texture2d<float, access::read>"
        // the comma is met at depth 1. The closing parenthesis takes depth to -1, so the last
        // parameter is ended by p == close instead.
        for (std::size_t p = k + 4; p <= close; ++p) {
            const std::string& s = t[p].text;
            if (s == "<" || s == "(" || s == "[") ++depth;
            if (s == ">" || s == ")" || s == "]") --depth;
            if ((s == "," && depth == 0) || p == close) {
                // False for an empty list "()", which leaves the kernel without parameters.
                if (p > start) {
                    KernelParam param{};
                    if (!parseParam(t, start, p, param, msg)) return false;
                    kern.params.push_back(param);
                }
                start = p + 1;
            }
        }
        // Names must be unique because compileSource pairs kernels by name.
        for (const auto& other : out.kernels) {
            if (other.name == kern.name) {
                msg = at(t[k]) + "redefinition of '" + kern.name + "'";
                return false;
            }
        }
        out.kernels.push_back(kern);
        // The loop's ++k then lands on the first token after the body.
        k = kern.end - 1;
    }
    return true;
}

// The space after each token keeps "a b" distinct from "ab".
std::string joined(const std::vector<Token>& t, std::size_t b, std::size_t e) {
    std::string s;
    for (std::size_t i = b; i < e; ++i) (s += t[i].text) += ' ';
    return s;
}

// The text outside the kernels.
std::string shared(const Parsed& p) {
    std::string s;
    std::size_t pos = 0;
    // Kernels are in source order, so pos only moves forward. A kernel left out adds nothing here,
    // which is why the result still equals the built-in one.
    for (const auto& k : p.kernels) {
        s += joined(p.body, pos, k.begin);
        pos = k.end;
    }
    return s + joined(p.body, pos, p.body.size());
}

}  // namespace

// The caller's kernels stay untouched until the shared text has matched; a later mismatch leaves
// those accepted so far.
bool compileSource(const std::string& text, std::vector<SourceKernel>& kernels, std::string& message) {
    // Parsed once, on the first call, and only read afterwards.
    static const Parsed builtIn = [] {
        Parsed p;
        std::string ignored;
        parse(kernelDefines() + kKernelSource, p, ignored);
        return p;
    }();

    Parsed given;
    if (!parse(text, given, message)) return false;
    if (given.body.empty()) {
        message = "program_source:1: error: no kernel source";
        return false;
    }
    // A name the built-in kernels take from the definitions must be defined
    // here too, as the run-time compiler would insist.
    for (const Token& t : given.body) {
        // Tests every token of the body, so it also catches names used outside the simple P[name]
        // form that parse looks for.
        if (builtIn.defines.count(t.text) && !given.defines.count(t.text)) {
            message = at(t) + "use of undeclared identifier '" + t.text + "'";
            return false;
        }
    }
    // The kernels were compiled with the table's indexes.
    for (const auto& [name, value] : given.defines) {
        // Values are compared as text, so "3" and "3u" differ. Names the built-in table does not
        // have are passed over.
        const auto it = builtIn.defines.find(name);
        if (it != builtIn.defines.end() && it->second != value) {
            message = "program_source: error: '" + name + "' is " + value + " here but " + it->second +
                      " in the kernels built into the software device";
            return false;
        }
    }
    if (shared(given) != shared(builtIn)) {
        message = "program_source: error: the source differs from the kernels built into the software device";
        return false;
    }
    kernels.clear();
    for (const auto& k : given.kernels) {
        const Parsed::Kernel* same = nullptr;
        for (const auto& b : builtIn.kernels) {
            if (b.name == k.name) same = &b;
        }
        // The null test comes first: a kernel with an unknown name has nothing to compare with and
        // is refused in the same way.
        if (same == nullptr ||
            joined(given.body, k.begin, k.end) != joined(builtIn.body, same->begin, same->end)) {
            message = at(given.body[k.begin]) + "kernel '" + k.name +
                      "' differs from the kernels built into the software device";
            return false;
        }
        kernels.push_back({k.name, k.params});
    }
    return true;
}

}  // namespace bwk::msl
