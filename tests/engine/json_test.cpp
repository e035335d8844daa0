#include <pthread.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "engine/json.h"

namespace bwk {
namespace {

enum class Outcome { value, structuralError, invalidArgument, outOfRange };

struct Read {
    Outcome outcome;
    J root;
    std::size_t pos = 0;
};

Read readJson(const std::string& text) {
    Read r{Outcome::value, J{}, 0};
    JP p{&text, 0, 0};
    try {
        if (!p.val(r.root)) r.outcome = Outcome::structuralError;
    } catch (const std::invalid_argument&) {
        r.outcome = Outcome::invalidArgument;
    } catch (const std::out_of_range&) {
        r.outcome = Outcome::outOfRange;
    }
    r.pos = p.pos;
    return r;
}

const char* outcomeName(Outcome o) {
    switch (o) {
        case Outcome::value: return "value";
        case Outcome::structuralError: return "false";
        case Outcome::invalidArgument: return "invalid_argument";
        case Outcome::outOfRange: return "out_of_range";
    }
    return "?";
}

TEST(JsonReader, OutcomeOfEveryText) {
    struct Case {
        std::string text;
        Outcome outcome;
    };
    const Case cases[] = {
        {"[]", Outcome::value},
        {"{}", Outcome::value},
        {"{\"a\" 1}", Outcome::structuralError},  // missing colon
        {"{1:2}", Outcome::structuralError},      // key is not a string
        {"{[]:2}", Outcome::structuralError},
        {"{\"a\"", Outcome::structuralError},  // end of text where the colon belongs
        {"{\"a\":", Outcome::structuralError},
        {"{\"a\":1", Outcome::structuralError},
        {"{\"a\":1 \"b\":2}", Outcome::structuralError},  // missing comma
        {"[1 2]", Outcome::structuralError},
        {"[1", Outcome::structuralError},
        {"[", Outcome::structuralError},
        {"[trueX]", Outcome::structuralError},  // the X is left to the array
        {"", Outcome::structuralError},
        {"   \t\r\n\v\f", Outcome::structuralError},
        {"[1,2,]", Outcome::invalidArgument},  // the bracket reaches the number conversion
        {"{\"a\":1,}", Outcome::invalidArgument},
        {"tru", Outcome::invalidArgument},
        {"{a:1}", Outcome::invalidArgument},
        {"[-]", Outcome::invalidArgument},
        {"[,1]", Outcome::invalidArgument},
        {"'a'", Outcome::invalidArgument},
        {std::string("[1,\0]", 5), Outcome::invalidArgument},  // a NUL byte is not a number
        {"1e999", Outcome::outOfRange},
        {"[-1e999]", Outcome::outOfRange},
        {"{\"a\":[{\"b\":1e999}]}", Outcome::outOfRange},  // passes through every level
        {"0x1p99999", Outcome::outOfRange},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(outcomeName(readJson(c.text).outcome), outcomeName(c.outcome)) << c.text;
}

TEST(JsonReader, EmptyContainers) {
    for (const char* text : {"[]", "[ ]", " [\n] "}) {
        const Read r = readJson(text);
        ASSERT_EQ(r.outcome, Outcome::value) << text;
        EXPECT_EQ(r.root.kind, J::array);
        EXPECT_TRUE(r.root.arr.empty());
    }
    for (const char* text : {"{}", "{ }", "\t{\r\n}"}) {
        const Read r = readJson(text);
        ASSERT_EQ(r.outcome, Outcome::value) << text;
        EXPECT_EQ(r.root.kind, J::object);
        EXPECT_TRUE(r.root.obj.empty());
    }
}

TEST(JsonReader, LastOccurrenceOfAKeyWinsAndKeysAreOrderedByBytes) {
    const Read r = readJson(R"({"b":true,"a":1,"a":2,"\u00e9":null})");
    ASSERT_EQ(r.outcome, Outcome::value);
    ASSERT_EQ(r.root.obj.size(), 3u);
    EXPECT_EQ(r.root.obj.at("a").kind, J::number);
    EXPECT_EQ(r.root.obj.at("a").num, 2.0);
    EXPECT_EQ(r.root.obj.begin()->first, "a");
    EXPECT_EQ(r.root.obj.at("u00e9").kind, J::null);
    EXPECT_TRUE(r.root.obj.at("b").flag);
}

TEST(JsonReader, StringsKeepEveryByteAndTranslateNoEscape) {
    struct Case {
        std::string text;
        std::string str;
        std::size_t pos;
    };
    const Case cases[] = {
        {R"("x\"y")", "x\"y", 6},
        {R"("a\nb")", "anb", 6},
        {R"("\\")", "\\", 4},
        {R"("\/")", "/", 4},
        {R"("\u0041")", "u0041", 8},
        {"\"abc", "abc", 4},           // unterminated: ends with the text
        {"\"ab\\", "ab\\", 4},         // a last backslash has nothing to escape
        {"\"\xc3\xa9\xff\x01\"", "\xc3\xa9\xff\x01", 6},
        {std::string("\"a\0b\"", 5), std::string("a\0b", 3), 5},
        {"\"\" tail", "", 2},
    };
    for (const Case& c : cases) {
        const Read r = readJson(c.text);
        ASSERT_EQ(r.outcome, Outcome::value) << c.text;
        EXPECT_EQ(r.root.kind, J::string) << c.text;
        EXPECT_EQ(r.root.str, c.str) << c.text;
        EXPECT_EQ(r.pos, c.pos) << c.text;
    }
}

TEST(JsonReader, LiteralsAreReadByTheirBytesAlone) {
    struct Case {
        const char* text;
        std::int32_t kind;
        bool flag;
        std::size_t pos;
    };
    const Case cases[] = {
        {"true", J::boolean, true, 4},   {"false", J::boolean, false, 5}, {"null", J::null, false, 4},
        {"trueX", J::boolean, true, 4},  {" nullnull", J::null, false, 5}, {"falsey", J::boolean, false, 5},
    };
    for (const Case& c : cases) {
        const Read r = readJson(c.text);
        ASSERT_EQ(r.outcome, Outcome::value) << c.text;
        EXPECT_EQ(r.root.kind, c.kind) << c.text;
        EXPECT_EQ(r.root.flag, c.flag) << c.text;
        EXPECT_EQ(r.pos, c.pos) << c.text;
    }
}

TEST(JsonReader, NumbersFollowTheCLibrarySyntaxAndLongestPrefix) {
    struct Case {
        const char* text;
        double num;
        std::size_t pos;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"-0.5", -0.5, 4},  {"+2", 2.0, 2},        {".5", 0.5, 2},          {"5.", 5.0, 2},
        {"0x10", 16.0, 4},  {"0x1p3", 8.0, 5},     {"007", 7.0, 3},         {"1E2", 100.0, 3},
        {"inf", inf, 3},    {"-Infinity", -inf, 9}, {"INFINITY", inf, 8},   {"1.5e3xyz", 1500.0, 5},
        {"1e", 1.0, 1},     {"1.2.3", 1.2, 3},     {"0x", 0.0, 1},          {"-0", -0.0, 2},
        {"1e-400", 0.0, 6},  // too small to tell from zero: read as zero, not refused
    };
    for (const Case& c : cases) {
        const Read r = readJson(c.text);
        ASSERT_EQ(r.outcome, Outcome::value) << c.text;
        EXPECT_EQ(r.root.kind, J::number) << c.text;
        EXPECT_EQ(r.root.num, c.num) << c.text;
        EXPECT_EQ(std::signbit(r.root.num), std::signbit(c.num)) << c.text;
        EXPECT_EQ(r.pos, c.pos) << c.text;
    }
    for (const char* text : {"nan", "NaN", "-nan", "nan(123)"}) {
        const Read r = readJson(text);
        ASSERT_EQ(r.outcome, Outcome::value) << text;
        EXPECT_TRUE(std::isnan(r.root.num)) << text;
        EXPECT_EQ(r.pos, std::string(text).size()) << text;
    }
}

TEST(JsonReader, TextAfterTheRootValueIsNotRead) {
    const Read r = readJson(R"({"a":1} and then {"b")");
    ASSERT_EQ(r.outcome, Outcome::value);
    EXPECT_EQ(r.root.kind, J::object);
    EXPECT_EQ(r.pos, 7u);
}

TEST(JsonReader, NestedValuesAreMovedIntoTheirParents) {
    const Read r = readJson(R"( {"params":{"exposure":0.5,"x":[1,"two",[false]]},"order":["a"]} )");
    ASSERT_EQ(r.outcome, Outcome::value);
    const J& params = r.root.obj.at("params");
    EXPECT_EQ(params.obj.at("exposure").num, 0.5);
    const J& x = params.obj.at("x");
    ASSERT_EQ(x.arr.size(), 3u);
    EXPECT_EQ(x.arr[1].str, "two");
    EXPECT_EQ(x.arr[2].arr[0].kind, J::boolean);
    EXPECT_EQ(r.root.obj.at("order").arr[0].str, "a");
}

std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(JsonReader, NestingDeeperThanTheLimitFailsWithoutRecursingFurther) {
    EXPECT_EQ(readJson(nested(kJsonMaxDepth, "[", "1", "]")).outcome, Outcome::value);
    EXPECT_EQ(readJson(nested(kJsonMaxDepth, "{\"a\":", "1", "}")).outcome, Outcome::value);
    EXPECT_EQ(readJson(nested(kJsonMaxDepth + 1, "[", "1", "]")).outcome, Outcome::structuralError);
    EXPECT_EQ(readJson(nested(kJsonMaxDepth / 2 + 1, "[{\"k\":", "1", "}]")).outcome, Outcome::structuralError);
    // Far past any stack: the reader stops at the limit.
    EXPECT_EQ(readJson(std::string(1000000, '[')).outcome, Outcome::structuralError);
    EXPECT_EQ(readJson(nested(500000, "{\"\":[", "", "")).outcome, Outcome::structuralError);
    // A depth error is a false result even where deeper text would have thrown.
    EXPECT_EQ(readJson(nested(kJsonMaxDepth + 1, "[", "tru", "]")).outcome, Outcome::structuralError);
    // The cursor is reusable: the depth count is back to zero after a success.
    const std::string text = nested(10, "[", "1", "]");
    JP p{&text, 0, 0};
    J j;
    ASSERT_TRUE(p.val(j));
    EXPECT_EQ(p.depth, 0);
}

// Hosts call the reader on threads of their own; macOS gives secondary threads
// 512 KiB of stack. The deepest text the reader accepts must fit there.
TEST(JsonReader, DeepestAcceptedTextFitsASmallThreadStack) {
    struct Job {
        std::string text;
        Outcome outcome = Outcome::structuralError;
    };
    Job jobs[] = {{nested(kJsonMaxDepth, "[", "1", "]")},
                  {nested(kJsonMaxDepth, "{\"a\":", "1", "}")},
                  {nested(kJsonMaxDepth / 2 - 1, "[{\"k\":", "[1,{\"x\":2}]", "}]")}};
    for (Job& job : jobs) {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
        pthread_t thread;
        auto run = [](void* arg) -> void* {
            Job* j = static_cast<Job*>(arg);
            j->outcome = readJson(j->text).outcome;
            return nullptr;
        };
        ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_EQ(job.outcome, Outcome::value) << job.text.substr(0, 40);
    }
}

// The one JSON string writer: strict JSON (RFC 8259 forbids control
// characters inside a string; UTF-8 text passes as it is), worked examples.
TEST(JsonString, EscapesWhatJsonRequires) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain.cube", R"("plain.cube")"},
        {"a\"b", R"("a\"b")"},
        {"back\\slash", R"("back\\slash")"},
        {"/path/to", R"("/path/to")"},  // a solidus needs no escape
        {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
        {"\x7f", "\"\x7f\""},                                  // DEL is allowed as it is
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\x9e", "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\x9e\""},  // UTF-8 as it is
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.out;
}

// What jsonString writes, the reader with `escapes` reads back byte for byte,
// every byte value included; without it (look documents) a backslash still
// makes the next byte literal.
TEST(JsonString, ReadsBackWithEscapes) {
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    for (const std::string& s : {every, std::string("C:\\dir\\\"x\".cube"), std::string("\n")}) {
        const std::string text = "[" + jsonString(s) + "]";
        J j;
        JP p{&text, 0, 0};
        p.escapes = true;
        ASSERT_TRUE(p.val(j));
        ASSERT_EQ(j.arr.size(), 1u);
        EXPECT_EQ(j.arr[0].str, s);
    }
    EXPECT_EQ(readJson(R"("a\nb\u0041")").root.str, "anbu0041");
}

// JSON's escapes as the reader with `escapes` takes them.
TEST(JsonString, EscapesTranslated) {
    const struct {
        const char* text;
        bool ok;
        std::string str;
    } cases[] = {
        {R"("\b\f\n\r\t\/\\\"")", true, "\b\f\n\r\t/\\\""},
        {R"("\u0041\u00e9\u20AC")", true, "A\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83c\udf9e")", true, "\xf0\x9f\x8e\x9e"},      // a pair: one character beyond U+FFFF
        {R"("\ud83c x")", true, "\xef\xbf\xbd x"},           // a lone half: U+FFFD
        {R"("\udf9e")", true, "\xef\xbf\xbd"},
        {R"("\q")", true, "q"},                               // no such escape: the byte as it is
        {R"("\u12")", false, ""},                             // not four digits
        {R"("\u12g4")", false, ""},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        J j;
        JP p{&text, 0, 0};
        p.escapes = true;
        EXPECT_EQ(p.val(j), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(j.str, c.str) << c.text;
        }
    }
}

}  // namespace
}  // namespace bwk
