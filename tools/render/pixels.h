// Frames between the pipes and files and the host worlds the effect is
// given, converted in one pass per direction on every core: straight from
// ffmpeg's raw formats into the world's layout and back, and between the
// float pictures of stills and worlds. Every value comes out exactly as the
// host's own per-pixel conversions give it (the integer paths are tables
// filled by those conversions).
#pragma once

#include <cstddef>

#include "host/inproc/host.h"
#include "tools/media/clip.h"
#include "tools/media/picture.h"

namespace bwk::cli {

// `world` must already be w x h of the layout wanted.
void pipeToWorld(const unsigned char* pipe, PipeFormat f, inproc::World& world);
void worldToPipe(const inproc::World& world, PipeFormat f, unsigned char* pipe);

// A still's float picture into a world of the same size and back (the
// picture keeps its size; its px is resized to fit the world).
void pictureToWorld(const Picture& pic, inproc::World& world);
void worldToPicture(const inproc::World& world, Picture& pic);

}  // namespace bwk::cli
