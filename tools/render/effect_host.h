// brasswick's side of the effect: loads the effect module, sets up its
// controls with the parameter set-up command and drives everything else
// through the effect's own commands on the in-process host, as a host
// application would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/image.h"
#include "engine/look.h"
#include "engine/look_document.h"
#include "host/inproc/host.h"
#include "tools/cli/options.h"
#include "tools/media/picture.h"

namespace bwk::cli {

struct SliderInfo {
    int index = -1;      // row of kSliders (the control's stable id minus 1)
    std::string key;     // from kSliders
    std::string name;    // the control's name in the host
    double min = 0.0, max = 0.0, def = 0.0;
    int precision = 0;
    Section section = Section::input;
};

class EffectHost {
public:
    // Loads the module: `modulePath` if given, else the one beside the
    // program or in its build tree.
    explicit EffectHost(const std::string& modulePath = std::string());
    ~EffectHost();
    EffectHost(const EffectHost&) = delete;
    EffectHost& operator=(const EffectHost&) = delete;

    // The about text, one line per line.
    std::string about();
    // The built-in looks, as the "Preset" popup lists them.
    std::vector<std::string> lookNames() const;
    // Every slider control, in the effect's own order.
    std::vector<SliderInfo> sliders() const;

    // Look and LUT commands; each throws Failure with the effect's own message
    // when the effect refuses.
    void chooseLook(const std::string& name);
    // Pastes text as "Paste from bench" does and returns the message the
    // effect showed (empty when the look was taken).
    std::string tryPasteLook(const std::string& text);
    // Returns the effect's message on success ("Loaded NAME (33-point). ...").
    std::string loadCube(const std::string& path);
    // --lut FILE: the file checked (a regular file within the size limit),
    // then loaded; a refusal is one line naming the file and the reason.
    void loadLutFile(const std::string& path);

    void setSlider(int sliderIndex, double value);
    void setSection(Section s, bool on);
    void setOrder(const std::vector<Section>& order);
    void setLutPosition(int popupValue);  // 1 off, 2 before, 3 after
    void setLutAmount(double amount);
    void setGrainOnly(bool on);
    void setGpu(Gpu gpu);
    // The GPU devices the effect finds, one a line; throws Failure when it
    // can't list them (no Vulkan loader).
    std::string gpuDevices();

    // The look the controls hold, read as the render command reads it, and
    // the stored LUT when the look places one (else lut.size is 0).
    Params look(Lut& lut) const;

    // Applies every look option of the command line, in a fixed order: the
    // built-in look, the look document, the LUT, then single controls.
    // Returns the one reading of the --look-file document (empty when none).
    LookReading apply(const Options& o, bool withLook = true);

    // Renders one frame: `in` goes into a world of `layout` (automatic: from
    // in.depth), the effect renders at time timeValue / timeScale, and the
    // output world comes back as floats in `out`, with the channels, depth and
    // metadata of `in`.
    void render(const Picture& in, Picture& out, std::optional<PixelLayout> layout, std::int32_t timeValue,
                std::uint32_t timeScale);

    // The same render with the frames already in host worlds: `out` must be
    // a world of in's layout and size (its contents are overwritten). With a
    // non-empty `part` only that rectangle of `out` is wanted, and only it is
    // sure to be written (as the whole render would write it).
    void render(const inproc::World& in, inproc::World& out, std::int32_t timeValue, std::uint32_t timeScale,
                PF_LRect part = {});

    static PixelLayout layoutFor(Depth d);
    // The host layout a picture of depth `d` is given under the --layout
    // choice (none: layoutFor(d)).
    static PixelLayout worldLayout(std::optional<PixelLayout> chosen, Depth d);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What the document reader passed over or changed (`notes`) in a look
// document from the file `from`: a line each on stderr for a member it does
// not know (with the nearest slider key for a misspelt one), a value clamped
// into its range or a LUT position read as "after"; throws Failure, naming
// the file and the member, for a known member of the wrong type, a number
// that is not finite or an order it can't use.
void checkLookDocument(const std::vector<LookNote>& notes, const std::string& from);

}  // namespace bwk::cli
