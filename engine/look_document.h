// Look documents: JSON objects that set sliders ("params"), section switches
// ("modules", then "on"), the chain order ("order") and the LUT placement
// ("lut"), read on top of an existing Params. The reader and the writer live
// here together: what lookDocument writes, the reader takes back to the same
// look, and written again, to the same text.
#pragma once

#include <string>
#include <vector>

#include "engine/look.h"

namespace bwk {

// What the reader passed over or changed in a document it read: a member it
// does not know, a member of another JSON type, a number that is not finite
// or outside its range, a LUT position other than "before" or "after", an
// "order" it did not use.
struct LookNote {
    enum class Kind {
        unknown,     // a member (or an "order" element) that names nothing the reader knows: ignored
        wrongType,   // a known member of another JSON type (`found`, `wanted`): ignored
        notFinite,   // a number that is NaN or infinite: ignored
        clamped,     // a number outside [lo, hi]: clamped into it
        readAsAfter, // a LUT position other than "before": read as "after"
        orderUnused, // "order" names `value` sections, not six: the order is not used
    };
    Kind kind = Kind::unknown;
    std::string where;  // the object it sits in: "" for the root, "params", "modules", "on", "order", "lut"
    std::string key;    // the member's name; in "order", the element's text (or its place, from 1)
    double value = 0.0, lo = 0.0, hi = 0.0;
    const char* found = "";   // wrongType: "a number", "text", "true or false", "a list", "an object", "null"
    const char* wanted = "";
    std::string text;         // readAsAfter: the position as the document gives it
};

// Applies the usable members of the JSON object in text to p and returns true.
// Text that is not a JSON object leaves p untouched and returns false with
// "Couldn't parse the JSON" (a malformed value) or "Not a JSON object" in
// *error when error is given; error is not written on success. When notes is
// given, what the reader passed over or changed is appended to it, in the
// order the members are read (the result and p are the same either way).
bool paramsFromJson(const std::string& text, Params& p, std::string* error = nullptr,
                    std::vector<LookNote>* notes = nullptr);

// Everything one reading of a document finds, for a caller that reports on
// it as well as taking the look.
struct LookReading {
    bool ok = false;              // paramsFromJson's result
    std::string error;            // its message when not ok
    std::vector<LookNote> notes;  // its notes
    int slidersSet = 0;           // the sliders the document set (the others kept their values)
    // "lut" / "file" when it is text: the .cube the look was made with. The
    // look does not depend on it (the LUT's data never travels in a document),
    // so the notes still count it as a member the reader passed over.
    std::string lutFile;
    // "name" when it is text: what the document calls its look (noted as
    // passed over in the same way).
    std::string name;
};

// Reads text once, as paramsFromJson(text, p, ...) does, and returns all of it.
LookReading readLookDocument(const std::string& text, Params& p);

// The look document of `p`: "params" with every slider (each the shortest
// decimal that reads back as the same float), "modules", "order", and "lut"
// when the LUT is placed. `lutFile` (when not empty) names the .cube the look
// was made with, in the "lut" member "file", which the reader does not use.
std::string lookDocument(const Params& p, const std::string& lutFile = std::string());

}  // namespace bwk
