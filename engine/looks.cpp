/*
 * Holds the built-in looks as constant JSON text, each entry pairing a popup name with a document
 * whose "params" object lists parameter values. Nothing is parsed here, so a mistyped key or
 * number still compiles.
 */
#include "engine/looks.h"

namespace bwk {

// The initialiser must stay in step with kBwkPresetCount: a sixth entry would not compile, while a
// missing one would leave null name and doc pointers at the end. "Glue" sets no parameter at all,
// whereas "Clean" spells out its neutral values, such as ratios of 1.
const LookPreset kBwkPresets[kBwkPresetCount] = {
    {"Clean",
     R"({"params":{"exposure":0.0,"hiRatio":1.0,"loRatio":1.0,"punch":1.0,"makeup":0.0,"link":1.0,"detail":0.0,"bleed":0.0,"satRatio":1.0,"sat":1.0,"gravity":0.0,"shAmt":0.0,"hiAmt":0.0,"fade":0.0,"cap":1.0,"halAmt":0.0,"bloomAmt":0.0,"grain":0.0,"vignette":0.0,"mix":1.0}})"},
    {"Glue", R"({"params":{}})"},
    {"Squashed print",
     R"({"params":{"hiThresh":0.6,"hiRatio":6.0,"knee":3.0,"loThresh":-2.6,"loRatio":3.0,"punch":1.1,"makeup":0.5,"detail":0.5,"radius":60.0,"link":0.4,"bleed":0.55,"satThresh":0.08,"satRatio":4.0,"sat":1.1,"gravity":0.45,"fade":0.06,"cap":0.93,"grain":0.07,"grainSize":1.8}})"},
    {"Night halation",
     R"({"params":{"exposure":0.2,"hiThresh":2.2,"hiRatio":4.0,"punch":1.15,"detail":0.1,"halAmt":1.1,"halThresh":0.55,"halRadius":22.0,"bloomAmt":0.22,"bloomThresh":0.5,"shHue":185.0,"shAmt":0.055,"hiHue":30.0,"hiAmt":0.03,"grain":0.085,"grainSize":2.1,"grainChroma":0.45,"grainRough":0.6,"grainClump":0.3,"vignette":0.3}})"},
    {"Pushed tungsten",
     R"({"params":{"exposure":0.35,"punch":1.2,"loThresh":-2.8,"loRatio":1.4,"makeup":0.1,"shHue":200.0,"shAmt":0.04,"hiHue":32.0,"hiAmt":0.035,"fade":0.045,"grain":0.11,"grainSize":2.4,"grainRough":0.7,"grainClump":0.35,"grainSpread":0.75,"grainChroma":0.5,"grainSh":1.3,"grainMid":1.1,"grainHi":0.4,"grainB":1.3,"grainRide":0.15}})"},
};

}  // namespace bwk
