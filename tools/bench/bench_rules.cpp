// The parts of the bench that need no server: which Host headers it answers
// and what it says of a look document, in its own words over the reader's
// notes.
#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "engine/look_document.h"
#include "tools/bench/bench.h"
#include "tools/cli/text.h"

namespace bwk::cli {

namespace {

// A number as the page shows it: up to 4 significant decimals.
std::string shown(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

// A key from the document, quoted and cut for a one-line note.
std::string quoted(const std::string& key) {
    std::string k;
    for (const unsigned char c : key)
        if (c >= 0x20 && c != 0x7f) k += static_cast<char>(c);
    if (k.size() > 40) k = k.substr(0, 40) + "...";
    return "\"" + k + "\"";
}

// Where a note goes in the page's list: the root's own members first, then
// "params" (with the count of sliders left out after it), "modules", "on",
// "order" and "lut", in the order the reader reads them.
int group(const LookNote& n) {
    const std::string& at = n.where.empty() && n.kind == LookNote::Kind::wrongType ? n.key : n.where;
    int g = 0;
    for (const char* name : {"", "params", "modules", "on", "order", "lut"}) {
        if (at == name) return g;
        ++g;
    }
    return g;
}

// The page lists an object's members in the document's (byte-wise) order of
// keys; the reader notes the members it knows first.
bool listedBefore(const LookNote& a, const LookNote& b) {
    const auto place = [](const LookNote& n) {
        const bool byKey = n.where == "params" || n.where == "modules" || n.where == "on";
        return std::make_pair(group(n), byKey ? n.key : std::string());
    };
    return place(a) < place(b);
}

// The bench's line for a note of the root, "params", "modules" or "on"
// (empty for what it does not mention).
std::string line(const LookNote& n) {
    using K = LookNote::Kind;
    const std::string found = n.found;
    if (n.where.empty()) {
        if (n.kind == K::unknown) return quoted(n.key) + " is not part of a look document: ignored";
        if (n.key == "params" || n.key == "modules" || n.key == "on")
            return "\"" + n.key + "\" is " + found + ", not an object: ignored";
        if (n.key == "order") return "\"order\" is " + found + ", not a list: the natural order is used";
        return {};
    }
    if (n.where == "params") {
        switch (n.kind) {
            case K::unknown: return quoted(n.key) + " is not a slider: ignored";
            case K::wrongType: return n.key + " is " + found + ", not a number: ignored";
            case K::notFinite: return n.key + " is not a finite number: ignored";
            case K::clamped:
                return n.key + " " + shown(n.value) + " is outside " + shown(n.lo) + " to " + shown(n.hi) +
                       ": clamped to " + shown(n.value < n.lo ? n.lo : n.hi);
            default: return {};
        }
    }
    if (n.where == "modules" || n.where == "on") {
        if (n.kind == K::unknown) return n.where + ": " + quoted(n.key) + " is not a section: ignored";
        if (n.kind == K::wrongType) return n.where + ": " + n.key + " is " + found + ", not true or false: ignored";
        return {};
    }
    if (n.where == "lut") {
        if (n.kind == K::readAsAfter) return "lut " + n.key + " " + quoted(n.text) + " is read as \"after\"";
        if (n.kind == K::clamped)
            return "lut " + n.key + " " + shown(n.value) + " is outside 0 to 1: clamped to " +
                   shown(n.value < n.lo ? n.lo : n.hi);
    }
    return {};
}

// The lines on "order": why it is not used, or what of it is passed over.
void orderLines(const std::vector<LookNote>& notes, const Params& read, std::vector<std::string>& lines) {
    bool other = false;
    for (const LookNote& n : notes) {
        if (n.where != "order") continue;
        if (n.kind == LookNote::Kind::orderUnused) {
            lines.push_back("\"order\" names " + std::to_string(static_cast<long>(n.value)) + " sections, not " +
                            std::to_string(kSlotCount) + ": the natural order is used");
            return;
        }
        other = true;
    }
    if (other) lines.push_back("\"order\" holds entries that are not sections: ignored");
    std::set<Section> seen;
    std::string repeats;
    for (const Section s : read.order)
        if (!seen.insert(s).second && repeats.find(sectionName(s)) == std::string::npos)
            repeats += std::string(repeats.empty() ? "" : ", ") + sectionName(s);
    if (!repeats.empty())
        lines.push_back("\"order\" repeats " + repeats +
                        ": each section runs once, the ones left out in their natural places");
}

}  // namespace

std::vector<std::string> lookNotes(const std::string& text) {
    std::vector<std::string> lines;
    Params read;
    LookReading doc = readLookDocument(text, read);
    if (!doc.ok) return lines;
    std::stable_sort(doc.notes.begin(), doc.notes.end(), listedBefore);
    auto next = doc.notes.begin();
    const auto linesUpTo = [&](int last) {
        for (; next != doc.notes.end() && group(*next) <= last; ++next)
            if (const std::string l = line(*next); !l.empty()) lines.push_back(l);
    };
    linesUpTo(1);  // the root's own members and "params"
    if (const int left = kSliderCount - doc.slidersSet; left > 0)
        lines.push_back(std::to_string(left) + (left == 1 ? " slider" : " sliders") + " not named: " +
                        (left == 1 ? "it takes its default" : "they take their defaults"));
    linesUpTo(4);  // "modules", "on", and "order" when it is no list
    orderLines(doc.notes, read, lines);
    linesUpTo(5);  // "lut"
    return lines;
}

std::string lookRefusal(const std::string& text) {
    Params probe;
    std::string reader;
    if (!paramsFromJson(text, probe, &reader)) return reader;
    if (text.find("\"params\"") == std::string::npos)
        return "This is not a look document: it has no \"params\" member. Copy settings makes one";
    return "The effect did not take this look";
}

bool benchHostAllowed(const std::string& host, int port) {
    const std::string h = lower(host);
    const std::string p = ":" + std::to_string(port);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
        if (h == name + p) return true;
    return false;
}

}  // namespace bwk::cli
