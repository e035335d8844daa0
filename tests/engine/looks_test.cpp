/*
 * Tests how look documents are read into Params and written back. Most tests apply a document to
 * one Params, make the expected changes by hand on another and compare the two member by member,
 * so an unwanted change shows as clearly as a missing one. Later tests run a corpus of JSON texts
 * from a shared directory, and skip when it is absent. The last ones check the notes on
 * passed-over members, the round trip through lookDocument, and that readLookDocument agrees with
 * paramsFromJson.
 */
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/json.h"
#include "engine/looks.h"

namespace bwk {
namespace {

// Every member of two looks, compared one by one so a failure names the member.
void expectSameLook(const Params& got, const Params& want, const std::string& context) {
    // Floats are compared exactly, so an expected value has to be the very float the reader
    // stores, such as 0.123456f for the text 0.123456.
    for (int i = 0; i < kSliderCount; ++i)
        EXPECT_EQ(got.*kFields[i], want.*kFields[i]) << context << ": " << kSliders[i].key;
    for (int s = 0; s < kSectionCount; ++s) EXPECT_EQ(got.on[s], want.on[s]) << context << ": on[" << s << "]";
    for (int k = 0; k < kSlotCount; ++k)
        EXPECT_EQ(got.order[k], want.order[k]) << context << ": order[" << k << "]";
    EXPECT_EQ(got.lutPos, want.lutPos) << context;
    EXPECT_EQ(got.lutAmt, want.lutAmt) << context;
    EXPECT_EQ(got.grainSolo, want.grainSolo) << context;
}

using Edit = std::function<void(Params&)>;
// Marks a document that reads but changes nothing. It is a callable that does nothing, unlike the
// nullptr in failing rows, because the test loop calls change for each document that reads.
const Edit kNothing = [](Params&) {};

// One row of the table. A row with a message expects failure, and its change is never called, so
// it can be nullptr; a row without a message needs a callable change, since calling an empty
// std::function throws.
struct DocCase {
    std::string doc;
    Edit change;          // what the document does to a default look
    const char* message;  // nullptr when the document reads
};

// The default chain backwards. With six slots no section stays in its place, so a slot the reader
// failed to write would show.
const Section kReversed[kSlotCount] = {Section::grain, Section::print,   Section::glue,
                                       Section::squash, Section::scatter, Section::offset};

// Failures come with one of two messages. Text where a value or key is malformed, such as a
// missing number or a trailing comma, gives "Couldn't parse the JSON"; an empty text, a root of
// another type, or an unclosed or colon-less object gives "Not a JSON object".
TEST(LookDocument, EveryDocumentGivesItsLookOrItsMessage) {
    // Size decides what happens to a large number. 1e39 is too big for a float but fits a double,
    // so it is clamped to 3; 1e999 does not fit a double and fails the whole document; a written
    // inf or nan is passed over and the slider keeps its default.
    const DocCase cases[] = {
        // Sliders: clamped to their range, not rounded to their step.
        {R"({"params":{"exposure":10}})", [](Params& p) { p.exposure = 3.0f; }, nullptr},
        {R"({"params":{"grain":-1}})", [](Params& p) { p.grain = 0.0f; }, nullptr},
        {R"({"params":{"exposure":1e39}})", [](Params& p) { p.exposure = 3.0f; }, nullptr},
        {R"({"params":{"exposure":-1e39}})", [](Params& p) { p.exposure = -3.0f; }, nullptr},
        {R"({"params":{"anchors":2.5}})", [](Params& p) { p.anchors = 2.5f; }, nullptr},
        {R"({"params":{"exposure":0.123456}})", [](Params& p) { p.exposure = 0.123456f; }, nullptr},
        {R"({"params":{"mix":0.5,"mix":0.25,"rX":-20.5,"grainRate":0x10}})",
         [](Params& p) {
             // Three rules in one document: the second of two equal keys wins (0.25, not 0.5),
             // -20.5 is clamped to the lower bound of -20, and hexadecimal 0x10 reads as 16.
             p.mix = 0.25f;
             p.rX = -20.0f;
             p.grainRate = 16.0f;
         },
         nullptr},
        {R"({"params":{"exposure":"1"}})", kNothing, nullptr},
        {R"({"params":{"Exposure":1}})", kNothing, nullptr},
        {R"({"params":{"exposure":true,"grain":null,"fade":[0.1]}})", kNothing, nullptr},
        {R"({"params":{"exposure":nan}})", kNothing, nullptr},
        {R"({"params":{"exposure":-inf,"grain":Infinity}})", kNothing, nullptr},
        {R"({"params":{"exposure":1e-400}})", [](Params& p) { p.exposure = 0.0f; }, nullptr},
        {R"({"params":[1,2],"Params":{"exposure":1}})", kNothing, nullptr},
        {R"({"params":{"grainSolo":1,"lutPos":2,"lutAmt":0}})", kNothing, nullptr},
        {R"({"params":{}} and anything after it)", kNothing, nullptr},
        {R"({})", kNothing, nullptr},
        {R"({"params":{"exposure":}})", nullptr, "Couldn't parse the JSON"},
        {R"({"params":{"exposure":1e999}})", nullptr, "Couldn't parse the JSON"},
        {R"({"params":{"exposure":0.5,}})", nullptr, "Couldn't parse the JSON"},
        {R"({params:{}})", nullptr, "Couldn't parse the JSON"},
        {"[]", nullptr, "Not a JSON object"},
        {"", nullptr, "Not a JSON object"},
        {" \n\t ", nullptr, "Not a JSON object"},
        {"42", nullptr, "Not a JSON object"},
        {R"("params")", nullptr, "Not a JSON object"},
        {"true", nullptr, "Not a JSON object"},
        {"null", nullptr, "Not a JSON object"},
        {R"({"params":{"exposure":1})", nullptr, "Not a JSON object"},  // unclosed
        {R"({"params" {}})", nullptr, "Not a JSON object"},
        // Section switches: "on" is read after "modules".
        {R"({"modules":{"grain":false},"on":{"grain":true}})", kNothing, nullptr},
        {R"({"modules":{"grain":false,"glue":false},"on":{"glue":true}})",
         [](Params& p) { p.on[static_cast<int>(Section::grain)] = false; }, nullptr},
        {R"({"on":{"offset":false,"print":false}})",
         [](Params& p) {
             // Switches absent from the document stay on, so only these two entries differ from
             // the default.
             p.on[static_cast<int>(Section::offset)] = false;
             p.on[static_cast<int>(Section::print)] = false;
         },
         nullptr},
        {R"({"modules":{"grain":0}})", kNothing, nullptr},
        {R"({"modules":{"Grain":false,"input":false,"output":false}})", kNothing, nullptr},
        {R"({"modules":[false]})", kNothing, nullptr},
        // Chain order: exactly six known names, repeats allowed.
        {R"({"order":["grain","print","glue","squash","scatter","offset"]})",
         [](Params& p) { std::copy(kReversed, kReversed + kSlotCount, p.order); }, nullptr},
        {R"({"order":["grain",1,"print","glue","input","squash",null,"scatter","offset","Grain"]})",
         [](Params& p) { std::copy(kReversed, kReversed + kSlotCount, p.order); }, nullptr},
        {R"({"order":["grain","grain","grain","grain","grain","grain"]})",
         [](Params& p) { std::fill(p.order, p.order + kSlotCount, Section::grain); }, nullptr},
        {R"({"order":["offset","scatter","squash"]})", kNothing, nullptr},
        {R"({"order":["Grain","print","glue","squash","scatter","offset"]})", kNothing, nullptr},
        {R"({"order":["grain","print","glue","squash","scatter","offset","grain"]})", kNothing, nullptr},
        {R"({"order":{"0":"grain"}})", kNothing, nullptr},
        // LUT placement: "pos" after "position", "amt" after "amount".
        {R"({"lut":{"position":"after"}})", [](Params& p) { p.lutPos = 2; }, nullptr},
        {R"({"lut":{"position":"Before"}})", [](Params& p) { p.lutPos = 2; }, nullptr},
        {R"({"lut":{"position":"before"}})", [](Params& p) { p.lutPos = 1; }, nullptr},
        {R"({"lut":{"position":"off"}})", [](Params& p) { p.lutPos = 2; }, nullptr},
        {R"({"lut":{"position":"after","pos":"before"}})", [](Params& p) { p.lutPos = 1; }, nullptr},
        {R"({"lut":{"position":1}})", kNothing, nullptr},
        {R"({"lut":{"amt":2}})", [](Params& p) { p.lutAmt = 1.0f; }, nullptr},
        {R"({"lut":{"amount":-1}})", [](Params& p) { p.lutAmt = 0.0f; }, nullptr},
        {R"({"lut":{"amount":0.25,"amt":0.75}})", [](Params& p) { p.lutAmt = 0.75f; }, nullptr},
        {R"({"lut":{"amount":0.25,"amt":nan}})", [](Params& p) { p.lutAmt = 0.25f; }, nullptr},
        {R"({"lut":{"amount":"0.5"}})", kNothing, nullptr},
        {R"({"lut":"before"})", kNothing, nullptr},
    };
    for (const DocCase& c : cases) {
        Params p;
        // A marker text: a successful reading must leave the caller's string alone rather than
        // clear it.
        std::string error = "untouched";
        const bool ok = paramsFromJson(c.doc, p, &error);
        // Starts as the default look. A failing document gets no edit, so p has to equal the
        // default as well.
        Params want;
        if (c.message) {
            EXPECT_FALSE(ok) << c.doc;
            EXPECT_EQ(error, c.message) << c.doc;
        } else {
            EXPECT_TRUE(ok) << c.doc;
            EXPECT_EQ(error, "untouched") << c.doc;
            c.change(want);
        }
        // Runs for both outcomes, so a document that fails halfway is also checked for values
        // written before the failure.
        expectSameLook(p, want, c.doc);
    }
}

// A look that differs from the default in every member the reader can write.
Params unusualLook() {
    // Serves as a starting look in which a reset to the defaults would show. Callers build it
    // afresh for the expected side, so it must return the same values each time.
    Params p;
    for (int i = 0; i < kSliderCount; ++i) p.*kFields[i] = kSliders[i].max;
    std::fill(p.on, p.on + kSectionCount, false);
    std::fill(p.order, p.order + kSlotCount, Section::glue);
    p.lutPos = 1;
    p.lutAmt = 0.5f;
    // Documents do not set this member, as the table above shows for a grainSolo key under params.
    // Being true here and false in a default look, it reveals a reader that starts from a fresh
    // Params.
    p.grainSolo = true;
    return p;
}

// Each text holds a valid exposure of 0 before or inside the part that makes it fail. The starting
// look has exposure at its maximum of 3, so storing values before the whole text is accepted would
// be caught.
TEST(LookDocument, FailureLeavesTheLookUntouched) {
    for (const char* doc : {R"({"params":{"exposure":0,"grain":})", R"([{"params":{"exposure":0}}])",
                            R"({"params":{"exposure":0})"}) {
        Params p = unusualLook();
        EXPECT_FALSE(paramsFromJson(doc, p, nullptr)) << doc;  // no message wanted
        expectSameLook(p, unusualLook(), doc);
    }
}

TEST(LookDocument, ReadsOnTopOfTheGivenLookAndNeverResets) {
    // The document names one slider, one switch and the LUT amount. All other members must keep
    // their unusual values: the remaining switches stay off and lutPos stays 1, although a default
    // look has them on and 0.
    Params p = unusualLook();
    ASSERT_TRUE(paramsFromJson(R"({"params":{"grain":0.1},"on":{"glue":true},"lut":{"amt":0.125}})", p));
    Params want = unusualLook();
    want.grain = 0.1f;
    want.on[static_cast<int>(Section::glue)] = true;
    want.lutAmt = 0.125f;
    expectSameLook(p, want, "on top of an unusual look");
}

// The order matters to the tests below, which pick looks by index: 0 for Clean, 1 for Glue and 3
// for Night halation.
TEST(BuiltInLooks, TableHoldsTheFiveLooksInPopupOrder) {
    const char* names[kBwkPresetCount] = {"Clean", "Glue", "Squashed print", "Night halation", "Pushed tungsten"};
    for (int i = 0; i < kBwkPresetCount; ++i) EXPECT_STREQ(kBwkPresets[i].name, names[i]);
    EXPECT_STREQ(kBwkPresets[1].doc, R"({"params":{}})");
}

// Reads each document twice, once through paramsFromJson and once with the bare parser. The first
// reading passes over unknown keys and clamps values without failing, so the raw tree is needed to
// find a misspelt slider or a number out of range.
TEST(BuiltInLooks, EveryDocumentNamesOnlySlidersAndStaysInRange) {
    for (const LookPreset& look : kBwkPresets) {
        const std::string doc = look.doc;
        Params p;
        std::string error = "untouched";
        ASSERT_TRUE(paramsFromJson(doc, p, &error)) << look.name;
        EXPECT_EQ(error, "untouched");

        J root;
        // The parser holds a pointer to doc, so the string has to outlive it; position and depth
        // both start at 0.
        JP parser{&doc, 0, 0};
        ASSERT_TRUE(parser.val(root));
        // The parser stops after the root value and ignores what follows, so only the position
        // shows that the document has no trailing text.
        EXPECT_EQ(parser.pos, doc.size()) << look.name;
        // The root may hold nothing but params; the at() call below would throw if that one member
        // had another name.
        ASSERT_EQ(root.obj.size(), 1u) << look.name;
        for (const auto& [key, value] : root.obj.at("params").obj) {
            // An unknown key gives -1, and the assertion after it keeps that from being used as an
            // index into kFields and kSliders.
            const int i = sliderIndex(key.c_str());
            ASSERT_GE(i, 0) << look.name << ": " << key;
            ASSERT_EQ(value.kind, J::number);
            // Read exactly: nothing was clamped.
            EXPECT_EQ(p.*kFields[i], static_cast<float>(value.num)) << look.name << ": " << key;
            EXPECT_GE(value.num, kSliders[i].min) << look.name << ": " << key;
            EXPECT_LE(value.num, kSliders[i].max) << look.name << ": " << key;
        }
    }
}

// The document has an empty params object, so the look equals whatever Params starts with; a
// changed default changes this look too.
TEST(BuiltInLooks, GlueIsTheDefaultLook) {
    Params p;
    ASSERT_TRUE(paramsFromJson(kBwkPresets[1].doc, p));
    expectSameLook(p, Params{}, "Glue");
}

TEST(BuiltInLooks, CleanNeutralisesTheLook) {
    Params p;
    ASSERT_TRUE(paramsFromJson(kBwkPresets[0].doc, p));
    // Only the sliders listed below may differ from the default. A further slider set by the
    // document to a non-default value fails the comparison, so a change to the look must be made
    // here as well.
    Params want;
    // Compressor ratios, mid contrast, channel link, saturation, white cap and mix at 1.
    want.hiRatio = want.loRatio = want.punch = want.link = want.satRatio = want.sat = want.cap = want.mix = 1.0f;
    // Exposure, makeup, local squash, bleed, pull, tints, black lift, halation,
    // bloom, grain and vignette at 0.
    want.exposure = want.makeup = want.detail = want.bleed = want.gravity = 0.0f;
    want.shAmt = want.hiAmt = want.fade = want.halAmt = want.bloomAmt = want.grain = want.vignette = 0.0f;
    expectSameLook(p, want, "Clean");
}

TEST(BuiltInLooks, NightHalationSetsItsSliders) {
    Params p;
    ASSERT_TRUE(paramsFromJson(kBwkPresets[3].doc, p));
    EXPECT_EQ(p.halAmt, 1.1f);
    EXPECT_EQ(p.halRadius, 22.0f);
    EXPECT_EQ(p.shHue, 185.0f);
    EXPECT_EQ(p.grainRough, 0.6f);
    // A slider that must keep its default, checked beside those the look changes.
    EXPECT_EQ(p.knee, Params{}.knee);
}

// --- The JSONTestSuite parsing corpus: other people's tricky texts. ---

std::string readFile(const std::string& path) {
    // Binary mode keeps the bytes as they are, line ends included. A file that cannot be opened
    // gives an empty string, which the deep nesting test takes as a sign to skip.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> jsonCorpus(const std::string& dir) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, not an error; the corpus test then
    // skips.
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // The size test comes first because size() - 5 would wrap round for a shorter name
            // such as "..", and compare would throw. A name of just ".json" is left out too, while
            // "a.json" with its 6 characters is kept.
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
        }
        closedir(d);
    }
    // readdir promises no order; sorting makes failures appear in the same sequence on each run.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LookDocumentCorpus, EveryTextEndsInOneOfTheThreeOutcomes) {
    const std::string dir = std::string(BWK_SHARED_DIR) + "/json/test_parsing";
    const std::vector<std::string> names = jsonCorpus(dir);
    if (names.empty()) GTEST_SKIP() << "no JSON corpus at " << dir;
    int read = 0, notObject = 0, malformed = 0;
    for (const std::string& name : names) {
        const std::string text = readFile(dir + "/" + name);
        Params p;
        std::string error;
        // The error string is new for each text, so after a success it must still be empty.
        if (paramsFromJson(text, p, &error)) {
            ++read;
            EXPECT_TRUE(error.empty()) << name;
        } else if (error == "Not a JSON object") {
            ++notObject;
        } else {
            // Any third message, or none at all, fails here and names the file.
            EXPECT_EQ(error, "Couldn't parse the JSON") << name;
            ++malformed;
        }
    }
    EXPECT_EQ(read + notObject + malformed, static_cast<int>(names.size()));
    // Each outcome must occur at least once, so a reader that gave the same answer to all texts
    // would not pass.
    EXPECT_GT(read, 0);
    EXPECT_GT(notObject, 0);
    EXPECT_GT(malformed, 0);
}

TEST(LookDocumentCorpus, DeepNestingIsRefusedAsNotAnObject) {
    const std::string dir = std::string(BWK_SHARED_DIR) + "/json/test_parsing";
    // These texts open with an array, so the message is the same whether the depth limit or the
    // type of the root ends the reading. The object built further down tests the limit by itself.
    const char* deep[] = {"n_structure_100000_opening_arrays.json", "n_structure_open_array_object.json",
                          "i_structure_500_nested_arrays.json"};
    for (const char* name : deep) {
        const std::string text = readFile(dir + "/" + name);
        if (text.empty()) GTEST_SKIP() << "missing " << dir << "/" << name;
        Params p;
        std::string error;
        EXPECT_FALSE(paramsFromJson(text, p, &error)) << name;
        EXPECT_EQ(error, "Not a JSON object") << name;
    }
    // The same depth inside an object: refused at the limit, not at the stack's end.
    Params p;
    std::string error;
    // The root is an object and exposure is valid, which leaves the 200000 open brackets as the
    // cause of the refusal.
    std::string doc = R"({"params":{"exposure":1},"x":)" + std::string(200000, '[');
    EXPECT_FALSE(paramsFromJson(doc, p, &error));
    EXPECT_EQ(error, "Not a JSON object");
    // Exposure 1 stands before the brackets, so 0 shows that nothing is stored until the whole
    // root value has been parsed.
    EXPECT_EQ(p.exposure, 0.0f);
}

// What the reader passes over or changes, noted one by one for the caller;
// asking for the notes changes neither the result nor the look.
TEST(LookNotes, EachMemberPassedOverOrChangedIsNoted) {
    using K = LookNote::Kind;
    struct Case {
        const char* doc;
        std::vector<std::tuple<K, std::string, std::string>> want;  // kind, where, key
    };
    // Notes are expected in exactly this sequence, which need not be that of the text: in the row
    // with params 5 and colour 1, the note on colour comes first. One member can also lead to
    // several notes: an order with two known names, a number and "Glue" gets one note for each bad
    // entry and a third because the order is not used.
    const Case cases[] = {
        {R"({"params":{"exposre":2}})", {{K::unknown, "params", "exposre"}}},
        {R"({"params":{"exposure":nan}})", {{K::notFinite, "params", "exposure"}}},
        {R"({"params":{"exposure":"2"}})", {{K::wrongType, "params", "exposure"}}},
        {R"({"params":{"exposure":99,"grain":-1}})", {{K::clamped, "params", "exposure"}, {K::clamped, "params", "grain"}}},
        {R"({"params":5,"colour":1})", {{K::unknown, "", "colour"}, {K::wrongType, "", "params"}}},
        {R"({"params":{},"modules":{"grain":0,"input":true}})",
         {{K::wrongType, "modules", "grain"}, {K::unknown, "modules", "input"}}},
        {R"({"params":{},"order":["grain","print",3,"Glue"]})",
         {{K::wrongType, "order", "3"}, {K::unknown, "order", "Glue"}, {K::orderUnused, "order", ""}}},
        {R"({"params":{},"lut":{"position":"Before","amt":2,"file":"a.cube"}})",
         {{K::readAsAfter, "lut", "position"}, {K::clamped, "lut", "amt"}, {K::unknown, "lut", "file"}}},
        {R"({"params":{"exposure":0.5},"order":["grain","print","glue","squash","scatter","offset"],"lut":{"pos":"after"}})",
         {}},
    };
    for (const Case& c : cases) {
        Params quiet, noted;
        std::vector<LookNote> notes;
        ASSERT_TRUE(paramsFromJson(c.doc, quiet));
        // The same document is read with and without a notes list, and the two looks must match.
        ASSERT_TRUE(paramsFromJson(c.doc, noted, nullptr, &notes));
        expectSameLook(noted, quiet, c.doc);
        // Stops the test on a different count, since the loop below indexes c.want by the position
        // of the note.
        ASSERT_EQ(notes.size(), c.want.size()) << c.doc;
        for (std::size_t k = 0; k < notes.size(); ++k) {
            EXPECT_EQ(notes[k].kind, std::get<0>(c.want[k])) << c.doc << " note " << k;
            EXPECT_EQ(notes[k].where, std::get<1>(c.want[k])) << c.doc << " note " << k;
            EXPECT_EQ(notes[k].key, std::get<2>(c.want[k])) << c.doc << " note " << k;
        }
    }
    // The figures a note carries.
    std::vector<LookNote> notes;
    Params p;
    // Gives five notes in turn: exposure clamped, modules unknown under params, a number in order,
    // the order unused, and the LUT position "x" read as after. The indices below rely on that
    // sequence.
    ASSERT_TRUE(paramsFromJson(R"({"params":{"exposure":99,"modules":1},"order":[1],"lut":{"pos":"x"}})", p, nullptr, &notes));
    ASSERT_EQ(notes.size(), 5u);
    EXPECT_EQ(notes[0].value, 99.0);
    EXPECT_EQ(notes[0].lo, -3.0);
    EXPECT_EQ(notes[0].hi, 3.0);
    EXPECT_STREQ(notes[2].found, "a number");
    EXPECT_STREQ(notes[2].wanted, "text");
    EXPECT_EQ(notes[3].value, 0.0);  // no section named
    EXPECT_EQ(notes[4].text, "x");
    // The built-in looks read without a note.
    for (const LookPreset& preset : kBwkPresets) {
        // The list still holds the five notes from above, so it is emptied before each look is
        // read.
        notes.clear();
        ASSERT_TRUE(paramsFromJson(preset.doc, p, nullptr, &notes));
        EXPECT_TRUE(notes.empty()) << preset.name;
    }
}

// Every member of a look, away from its default, survives the document.
TEST(LookDocument, CarriesTheWholeLook) {
    Params p;
    for (int i = 0; i < kSliderCount; ++i) {
        const Slider& s = kSliders[i];
        // Puts each slider at a different fraction of its range, well inside both ends so that
        // clamping cannot alter it: 0.137 of the way for slider 0, rising by 0.011 to 0.676 for
        // slider 49, then starting over. The values are rarely round, so the written text needs
        // enough digits to give back the same float.
        p.*kFields[i] = s.min + (s.max - s.min) * (0.137f + 0.011f * static_cast<float>(i % 50));
    }
    p.on[2] = false;
    p.on[6] = false;
    const Section reversed[kSlotCount] = {Section::grain, Section::print, Section::glue,
                                          Section::squash, Section::scatter, Section::offset};
    std::copy(std::begin(reversed), std::end(reversed), p.order);
    // Position 0 is left out because the document then has no lut member: an amount of 0.3 would
    // come back as the default 1. The check after the loop covers that case.
    for (const int pos : {1, 2}) {
        p.lutPos = pos;
        p.lutAmt = 0.3f;
        const std::string doc = lookDocument(p);
        Params back;
        std::string err;
        ASSERT_TRUE(paramsFromJson(doc, back, &err)) << err;
        for (int i = 0; i < kSliderCount; ++i) EXPECT_EQ(back.*kFields[i], p.*kFields[i]) << kSliders[i].key;
        for (int s = 0; s < kSectionCount; ++s) EXPECT_EQ(back.on[s], p.on[s]) << s;
        EXPECT_TRUE(std::equal(std::begin(p.order), std::end(p.order), back.order));
        EXPECT_EQ(back.lutPos, pos);
        EXPECT_EQ(back.lutAmt, 0.3f);
        // Reading and writing again must settle at once, with no drift in digits or in the order
        // of members.
        EXPECT_EQ(lookDocument(back), doc);  // written again, the same text
    }
    p.lutPos = 0;
    EXPECT_EQ(lookDocument(p).find("\"lut\""), std::string::npos);
}

// One reading gives what paramsFromJson gives (result, message, look and
// notes) and what the document says beside the look.
TEST(LookDocument, OneReadingGivesEverything) {
    struct Case {
        const char* doc;
        int slidersSet;
        const char* lutFile;
        const char* name;
    };
    // slidersSet counts the sliders that received a value. In the first row that is exposure,
    // though clamped from 99, and mix; the text, the nan and the misspelt key do not count, which
    // makes 2. A name or file that is not text reads as empty, and so does a file outside the lut
    // object.
    const Case cases[] = {
        {R"({"params":{"exposure":99,"grain":"x","fade":nan,"exposre":1,"mix":0.5}})", 2, "", ""},
        {R"({"name":"Warm","params":{},"lut":{"pos":"before","file":"a \"b\".cube"}})", 0, "a \"b\".cube", "Warm"},
        {R"({"name":3,"lut":{"file":7}})", 0, "", ""},
        {R"({"lut":5,"file":"x.cube"})", 0, "", ""},
        {R"({"params":{"exposure":}})", 0, "", ""},
        {"[]", 0, "", ""},
        {"", 0, "", ""},
    };
    for (const Case& c : cases) {
        Params once, quiet;
        std::string error;
        std::vector<LookNote> notes;
        const LookReading r = readLookDocument(c.doc, once);
        // The call inside the assertion also fills quiet, error and notes, which the checks below
        // compare with the single reading, so it has to run before them.
        EXPECT_EQ(r.ok, paramsFromJson(c.doc, quiet, &error, &notes)) << c.doc;
        expectSameLook(once, quiet, c.doc);
        // A successful reading must carry an empty error, and a failed one the same message as
        // paramsFromJson.
        EXPECT_EQ(r.error, r.ok ? std::string() : error) << c.doc;
        ASSERT_EQ(r.notes.size(), notes.size()) << c.doc;
        for (std::size_t k = 0; k < notes.size(); ++k) {
            EXPECT_EQ(r.notes[k].kind, notes[k].kind) << c.doc;
            EXPECT_EQ(r.notes[k].key, notes[k].key) << c.doc;
        }
        EXPECT_EQ(r.slidersSet, c.slidersSet) << c.doc;
        EXPECT_EQ(r.lutFile, c.lutFile) << c.doc;
        EXPECT_EQ(r.name, c.name) << c.doc;
    }
    Params p;
    // The count equals the whole table even for a default look, so lookDocument must write every
    // slider, including those at their default.
    EXPECT_EQ(readLookDocument(lookDocument(Params{}), p).slidersSet, kSliderCount);
}

}  // namespace
}  // namespace bwk
