// The parts of the bench that need no server: which Host headers it answers
// and the look document it hands out.
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "tools/bench.h"

namespace bwk::cli {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return s;
}

// The shortest text that reads back as exactly this float, through a double
// as the document reader takes it.
std::string number(float v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, ec == std::errc() ? end : buf);
    if (ec != std::errc() || static_cast<float>(std::strtod(text.c_str(), nullptr)) != v) {
        std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(v));
        text = buf;
    }
    return text;
}

}  // namespace

bool benchHostAllowed(const std::string& host, int port) {
    const std::string h = lower(host);
    const std::string p = ":" + std::to_string(port);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
        if (h == name + p) return true;
    return false;
}

std::string lookDocument(const Params& p) {
    std::string doc = "{\"params\":{";
    for (int i = 0; i < kSliderCount; ++i)
        doc += std::string(i ? "," : "") + "\"" + kSliders[i].key + "\":" + number(p.*kFields[i]);
    doc += "},\"modules\":{";
    for (int s = 1; s <= kSlotCount; ++s)
        doc += std::string(s > 1 ? "," : "") + "\"" + sectionName(Section(s)) + "\":" + (p.on[s] ? "true" : "false");
    doc += "},\"order\":[";
    for (int slot = 0; slot < kSlotCount; ++slot)
        doc += std::string(slot ? "," : "") + "\"" + sectionName(p.order[slot]) + "\"";
    doc += "]";
    if (p.lutPos == 1 || p.lutPos == 2)
        doc += std::string(",\"lut\":{\"position\":\"") + (p.lutPos == 1 ? "before" : "after") +
               "\",\"amount\":" + number(p.lutAmt) + "}";
    doc += "}";
    return doc;
}

}  // namespace bwk::cli
