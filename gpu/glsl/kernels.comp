// The kernels of the GPU renderer for Vulkan: the twins of kernels.metal,
// function by function and statement by statement, in GLSL. The uniform names
// (uW ... uReach) and the values shared with the host side (kStageScatter ...
// kHalTintB) come from kernel_defines.glsl, generated at build time from the
// uniform table. Each kernel is compiled on its own, with KERNEL_<name> defined.
//
// Bindings: 0 is the uniform block (82 floats); Metal's texture index n is
// binding n + 1. Textures the Metal kernel samples or reads are combined image
// samplers, read texel by texel (sampleAt interpolates); written textures are
// storage images with their format given here.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "kernel_defines.glsl"

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Uniforms {
    float P[];
};

const vec3 LW = vec3(0.2126f, 0.7152f, 0.0722f);

// ---------------------------------------------------------------- shared ----

float toLin(float c) {
    float x = max(c, 0.0f);
    return x < 0.04045f ? x / 12.92f : pow((x + 0.055f) / 1.055f, 2.4f);
}

vec3 toLin(vec3 c) { return vec3(toLin(c.x), toLin(c.y), toLin(c.z)); }

float toSrgb(float c) {
    float x = max(c, 0.0f);
    return x < 0.0031308f ? x * 12.92f : 1.055f * pow(x, 0.41666666f) - 0.055f;
}

vec3 toSrgb(vec3 c) { return vec3(toSrgb(c.x), toSrgb(c.y), toSrgb(c.z)); }

vec3 rgbOf(vec4 c) { return vec3(c.x, c.y, c.z); }

float sq(float x) { return x * x; }
float finiteOr0(float v) { return (isnan(v) || isinf(v)) ? 0.0f : v; }

// Every texture a kernel writes, except the result, holds half floats. A value
// beyond the largest finite half (65504) would be stored as infinity, and one
// infinity spreads through every blur and mix after it; such values are held at
// 65504 instead. Values within it, and NaN, pass unchanged.
const float HALF_MAX = 65504.0f;

float toHalfRange(float x) { return x > HALF_MAX ? HALF_MAX : (x < -HALF_MAX ? -HALF_MAX : x); }

// Rounded to the nearest half float, ties to even, as Metal stores: Vulkan
// leaves the rounding of a storage write to the driver, and some truncate.
float nearestHalf(float x) {
    uint u = floatBitsToUint(x);
    uint e = (u >> 23u) & 0xffu;
    if (e == 0xffu) return x;  // NaN stays NaN
    if (e >= 113u) return uintBitsToFloat((u + 0xfffu + ((u >> 13u) & 1u)) & ~0x1fffu);  // normal halves
    return roundEven(x * 16777216.0f) / 16777216.0f;  // subnormal halves: steps of 2^-24
}

vec4 halfRange(vec4 v) {
    return vec4(nearestHalf(toHalfRange(v.x)), nearestHalf(toHalfRange(v.y)), nearestHalf(toHalfRange(v.z)),
                nearestHalf(toHalfRange(v.w)));
}

// The kernels' output image is outTex; writeHalf stores into it.
#define writeHalf(v, gid) imageStore(outTex, ivec2(gid), halfRange(v))

vec2 uvOf(uvec2 gid, uint w, uint h) {
    return vec2((float(gid.x) + 0.5f) / float(w), (float(gid.y) + 0.5f) / float(h));
}

// Every sampled read (the Metal source's S): bilinear, trilinear in 3D,
// clamped at the edges, a NaN coordinate taken as 0. Interpolated here in
// float rather than by the texture unit, whose weights keep only a few
// fraction bits (8 on lavapipe and on common GPUs): next to a bright
// highlight that alone moves a value by far more than half precision does.
void axis(float t, int n, out int a, out int b, out float f) {
    float x = float(n) * (isnan(t) ? 0.0f : t) - 0.5f;
    float x0 = floor(x);
    f = x - x0;
    int i = int(clamp(x0, -1.0f, float(n)));
    a = clamp(i, 0, n - 1);
    b = clamp(i + 1, 0, n - 1);
}

vec4 sampleAt(sampler2D t, vec2 uv) {
    ivec2 n = textureSize(t, 0);
    int xa, xb, ya, yb;
    float fx, fy;
    axis(uv.x, n.x, xa, xb, fx);
    axis(uv.y, n.y, ya, yb, fy);
    vec4 p0 = texelFetch(t, ivec2(xa, ya), 0);
    vec4 p1 = texelFetch(t, ivec2(xb, ya), 0);
    vec4 p2 = texelFetch(t, ivec2(xa, yb), 0);
    vec4 p3 = texelFetch(t, ivec2(xb, yb), 0);
    vec4 a = p0 + (p1 - p0) * fx;
    vec4 b = p2 + (p3 - p2) * fx;
    return a + (b - a) * fy;
}

vec4 sampleAt(sampler3D t, vec3 uvw) {
    ivec3 n = textureSize(t, 0);
    int xa, xb, ya, yb, za, zb;
    float fx, fy, fz;
    axis(uvw.x, n.x, xa, xb, fx);
    axis(uvw.y, n.y, ya, yb, fy);
    axis(uvw.z, n.z, za, zb, fz);
    vec4 p0 = texelFetch(t, ivec3(xa, ya, za), 0);
    vec4 p1 = texelFetch(t, ivec3(xb, ya, za), 0);
    vec4 p2 = texelFetch(t, ivec3(xa, yb, za), 0);
    vec4 p3 = texelFetch(t, ivec3(xb, yb, za), 0);
    vec4 p4 = texelFetch(t, ivec3(xa, ya, zb), 0);
    vec4 p5 = texelFetch(t, ivec3(xb, ya, zb), 0);
    vec4 p6 = texelFetch(t, ivec3(xa, yb, zb), 0);
    vec4 p7 = texelFetch(t, ivec3(xb, yb, zb), 0);
    vec4 a = p0 + (p1 - p0) * fx;
    vec4 b = p2 + (p3 - p2) * fx;
    vec4 lo = a + (b - a) * fy;
    vec4 a2 = p4 + (p5 - p4) * fx;
    vec4 b2 = p6 + (p7 - p6) * fx;
    vec4 hi = a2 + (b2 - a2) * fy;
    return lo + (hi - lo) * fz;
}

// The LUT blended into c: the domain mapped to texel centres of the cube.
vec3 applyLut(vec3 c, sampler3D lut) {
    vec3 lo = vec3(P[uLutMin0], P[uLutMin1], P[uLutMin2]);
    vec3 hi = vec3(P[uLutMax0], P[uLutMax1], P[uLutMax2]);
    vec3 t = clamp((c - lo) / (hi - lo), vec3(0.0f), vec3(1.0f));
    float n = P[uLutSize];
    vec3 l = rgbOf(sampleAt(lut, t * (n - 1.0f) / n + 0.5f / n));
    return mix(c, l, P[uLutAmt]);
}

// A source colour, after the LUT when it is placed before the look.
vec3 source(vec3 c, sampler3D lut) {
    return P[uLutPos] == kLutBeforeU ? applyLut(c, lut) : c;
}

// Offset sample position: scaled about the centre, then moved.
// Kept as written (precise): the driver's compiler may otherwise fold
// 0.5 + (uv - 0.5) into uv, which the CPU does not.
vec2 tap(vec2 uv, vec2 off, float scale) {
    precise vec2 t = 0.5f + (uv - 0.5f) * scale - off;
    return t;
}

uvec3 pcg3d(uvec3 v) {
    v = v * 1664525u + 1013904223u;
    v.x += v.y * v.z;
    v.y += v.z * v.x;
    v.z += v.x * v.y;
    v = v ^ (v >> 16u);
    v.x += v.y * v.z;
    v.y += v.z * v.x;
    v.z += v.x * v.y;
    return v;
}

// The grain offset of one texel in display values; d: its display colour,
// base: the value the grain rides on.
vec3 grainDelta(vec2 uv, uvec2 gid, vec3 d, vec3 base, sampler2D gtex, sampler2D ctex) {
    vec4 gv = texelFetch(gtex, ivec2(gid), 0);
    vec3 g = vec3(gv.x * P[uGnR], gv.y * P[uGnG], gv.z * P[uGnB]);
    float k = P[uGrit];
    if (k > 0.0f) {
        g = vec3(tanh(k * g.x) / k * P[uGritNorm],
                 tanh(k * g.y) / k * P[uGritNorm],
                 tanh(k * g.z) / k * P[uGritNorm]);
    }
    float M = (g.x + g.y + g.z) * 0.57735f;
    g = (M + (g - M) * P[uChroma]) * vec3(P[uLayerR], P[uLayerG], P[uLayerB]);
    float s = clamp(sampleAt(ctex, uv).x * P[uClumpNorm], -2.0f, 2.0f);
    float q = max(0.0f, 1.0f + P[uClump] * 0.8f * s);
    float Y = clamp(dot(d, LW), 0.0f, 1.0f);
    float wS = exp(-sq(Y - 0.08f) / 0.08f);
    float wM = exp(-sq(Y - 0.5f) / 0.08f);
    float wH = exp(-sq(Y - 0.92f) / 0.08f);
    float resp = (wS * P[uRespSh] + wM * P[uRespMid] + wH * P[uRespHi]) / max(wS + wM + wH, 0.0001f);
    float A = max(P[uGrain], P[uGrainSolo] > 0.5f ? 0.04f : 0.0f);
    float amp = resp * A * 0.45f * P[uGrainMix];
    vec3 gg = g * q * amp;
    return gg + P[uRide] * (2.0f * max(base, vec3(0.0f)) * gg - gg);
}

// Soft-knee compressor on a level x: threshold T, ratio R, knee width K.
float comp(float x, float T, float R, float K) {
    float d = x - T;
    if (2.0f * d < -K) return x;
    if (K > 0.0f && 2.0f * abs(d) <= K) {
        float e = d + K / 2.0f;
        return x + (1.0f / R - 1.0f) * e * e / (2.0f * K);
    }
    return T + d / R;
}

// The tone curve on a level in stops.
float curve(float z) {
    float y = z * P[uPunch];
    y = comp(y, P[uHiT], P[uHiR], P[uKnee]);
    y = -comp(-y, -P[uLoT], P[uLoR], 0.75f * P[uKnee]);
    return y + P[uMakeup];
}

float soft(float v) { return v < 0.9f ? v : 0.9f + 0.1f * (1.0f - exp(-(v - 0.9f) / 0.1f)); }

// The clamped final mix: the result leaves 0 to 1 only as far as the source does.
vec3 mixOut(vec3 src, vec3 wet, float m) {
    return clamp(mix(src, wet, m), min(src, vec3(0.0f)), max(src, vec3(1.0f)));
}

// --------------------------------------------------------------- sections ----

vec3 scatterStage(vec3 lin, vec2 uv, sampler2D hal, sampler2D bloom) {
    float hl = dot(rgbOf(sampleAt(hal, uv)), LW) * P[uHalAmt];
    vec3 b = rgbOf(sampleAt(bloom, uv));
    return lin + P[uScatMix] * (hl * vec3(kHalTintR, kHalTintG, kHalTintB) + P[uBloomAmt] * b);
}

float squashOwn(float c, float shift) {
    return 0.18f * exp2(curve(log2(max(c, 0.000001f) / 0.18f) + shift));
}

vec3 squashStage(vec3 lin, vec2 uv, sampler2D local) {
    float L = max(dot(lin, LW), 0.000001f);
    float x = log2(L / 0.18f);
    float base = sampleAt(local, uv).w - log2(0.18f);
    float xl = base + (x - base) * (1.0f - P[uDetail]);
    float shift = xl - x;
    vec3 linked = lin * exp2(curve(xl) - x);
    vec3 per = vec3(squashOwn(lin.x, shift), squashOwn(lin.y, shift), squashOwn(lin.z, shift));
    vec3 col = mix(per, linked, P[uLink]);
    return mix(lin, vec3(soft(col.x), soft(col.y), soft(col.z)), P[uSqMix]);
}

vec3 glueStage(vec3 lin) {
    vec3 m = vec3(0.84f, 0.07f, 0.03f) * lin.x + vec3(0.12f, 0.85f, 0.11f) * lin.y +
             vec3(0.04f, 0.08f, 0.86f) * lin.z;
    vec3 d = toSrgb(mix(lin, m, P[uBleed]));
    float Y = dot(d, LW);
    float cb = (d.z - Y) / 1.8556f;
    float cr = (d.x - Y) / 1.5748f;
    float C = sqrt(cb * cb + cr * cr);
    float h = C > 0.00001f ? atan(cr, cb) : 0.0f;
    float C2 = comp(C, P[uSatT], P[uSatR], P[uSatT]) * P[uSat];
    float t = clamp(C / 0.06f, 0.0f, 1.0f);
    float s = t * t * (3.0f - 2.0f * t);
    float an = P[uAnch];
    float h2 = h - P[uGrav] * s * sin(an * (h - P[uRot])) / an;
    float ws = (1.0f - Y) * (1.0f - Y);
    float wh = Y * Y;
    float cb2 = C2 * cos(h2) + ws * P[uShAmt] * P[uShDir0] + wh * P[uHiAmt] * P[uHiDir0];
    float cr2 = C2 * sin(h2) + ws * P[uShAmt] * P[uShDir1] + wh * P[uHiAmt] * P[uHiDir1];
    float r = Y + 1.5748f * cr2;
    float b = Y + 1.8556f * cb2;
    float g = (Y - 0.2126f * r - 0.0722f * b) / 0.7152f;
    return toLin(mix(toSrgb(lin), vec3(r, g, b), P[uGlueMix]));
}

vec3 printStage(vec3 lin, vec2 uv, float w, float h) {
    vec3 d0 = toSrgb(lin);
    float aspect = w / h;
    float halfDiag = sqrt(aspect * aspect + 1.0f) * 0.5f;
    float dx = (uv.x - 0.5f) * aspect;
    float dy = uv.y - 0.5f;
    float r = sqrt(dx * dx + dy * dy) / halfDiag;
    float vig = 1.0f - P[uVig] * smoothstep(0.3f, 1.05f, r);
    vec3 d = (P[uFade] + (P[uCap] - P[uFade]) * clamp(d0, vec3(0.0f), vec3(1.0f))) * vig;
    return toLin(mix(d0, d, P[uPrintMix]));
}

// ---------------------------------------------------------------- kernels ----

// The thread's texel, and the bounds test every kernel starts with.
#define KERNEL_START                                                   \
    uvec2 gid = gl_GlobalInvocationID.xy;                              \
    uint outW = uint(imageSize(outTex).x);                             \
    uint outH = uint(imageSize(outTex).y);                             \
    if (gid.x >= outW || gid.y >= outH) return;

#if defined(KERNEL_k_input)
layout(set = 0, binding = 1) uniform sampler2D src;
layout(set = 0, binding = 2) uniform sampler3D lut;
layout(set = 0, binding = 3, rgba16f) uniform writeonly image2D outTex;
void main() {
    KERNEL_START
    vec3 c = source(rgbOf(texelFetch(src, ivec2(gid), 0)), lut);
    writeHalf(vec4(toLin(c) * exp2(P[uExposure]), 1.0f), gid);
}

#elif defined(KERNEL_k_offset)
layout(set = 0, binding = 1) uniform sampler2D cur;
layout(set = 0, binding = 2, rgba16f) uniform writeonly image2D outTex;
void main() {
    KERNEL_START
    vec2 uv = uvOf(gid, outW, outH);
    vec3 c = rgbOf(sampleAt(cur, uv));
    float r = sampleAt(cur, tap(uv, vec2(P[uOffR0], P[uOffR1]), P[uScaleR])).x;
    float g = sampleAt(cur, tap(uv, vec2(P[uOffG0], P[uOffG1]), 1.0f)).y;
    float b = sampleAt(cur, tap(uv, vec2(P[uOffB0], P[uOffB1]), P[uScaleB])).z;
    writeHalf(vec4(mix(c, vec3(r, g, b), P[uOffMix]), 1.0f), gid);
}

#elif defined(KERNEL_k_prep)
layout(set = 0, binding = 1) uniform sampler2D cur;
layout(set = 0, binding = 2, rgba16f) uniform writeonly image2D outTex;
void main() {
    KERNEL_START
    vec2 uv = uvOf(gid, outW, outH);
    float px = 1.0f / P[uW];
    float py = 1.0f / P[uH];
    vec3 c = (rgbOf(sampleAt(cur, vec2(uv.x - px, uv.y - py))) +
              rgbOf(sampleAt(cur, vec2(uv.x + px, uv.y - py))) +
              rgbOf(sampleAt(cur, vec2(uv.x - px, uv.y + py))) +
              rgbOf(sampleAt(cur, vec2(uv.x + px, uv.y + py)))) * 0.25f;
    if (P[uPrepMode] == 0.0f) {
        writeHalf(vec4(0.0f, 0.0f, 0.0f, log2(max(dot(c, LW), 0.00001f))), gid);
    } else {
        writeHalf(vec4(max(c - P[uPrepTh], vec3(0.0f)), 1.0f), gid);
    }
}

#elif defined(KERNEL_k_blur)
layout(set = 0, binding = 1) uniform sampler2D src;
layout(set = 0, binding = 2, rgba16f) uniform writeonly image2D outTex;
void main() {
    KERNEL_START
    vec2 uv = uvOf(gid, outW, outH);
    float sigma = P[uSigma];
    if (sigma < 0.5f) {
        writeHalf(sampleAt(src, uv), gid);
        return;
    }
    float st = max(3.0f * sigma / 24.0f, 1.0f);
    vec4 sum = vec4(0.0f);
    float wsum = 0.0f;
    for (int i = -24; i <= 24; i++) {
        float x = float(i) * st;
        float w = exp(-0.5f * x * x / (sigma * sigma));
        sum += sampleAt(src, vec2(uv.x + x * P[uDirX], uv.y + x * P[uDirY])) * w;
        wsum += w;
    }
    writeHalf(sum / wsum, gid);
}

#elif defined(KERNEL_k_noise)
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D outTex;
void main() {
    KERNEL_START
    uvec3 h1 = pcg3d(uvec3(gid.x, gid.y, uint(P[uFrame])));
    uvec3 h2 = pcg3d(h1 ^ uvec3(0x9E3779B9u, 0x85EBCA6Bu, 0xC2B2AE35u));
    vec3 u1 = (vec3(h1 >> 8u) + 0.5f) / 16777216.0f;
    vec3 u2 = vec3(h2 >> 8u) / 16777216.0f;
    writeHalf(vec4(sqrt(-2.0f * log(u1)) * cos(6.2831853f * u2), 1.0f), gid);
}

#elif defined(KERNEL_k_gblur)
layout(set = 0, binding = 1) uniform sampler2D src;
layout(set = 0, binding = 2, rgba16f) uniform writeonly image2D outTex;
void main() {
    KERNEL_START
    bool horizontal = P[uDirX] > 0.0f;
    vec3 sigma = vec3(P[uGSigR], P[uGSigG], P[uGSigB]);
    vec3 s2 = max(sigma * sigma, vec3(0.0001f));
    int w = int(outW);
    int h = int(outH);
    vec3 sum = vec3(0.0f);
    vec3 wsum = vec3(0.0f);
    for (int i = -kGrainReach; i <= kGrainReach; i++) {
        float o = float(i);
        if (abs(o) > P[uReach]) continue;
        vec3 wt = exp(-0.5f * o * o / s2);
        int x = horizontal ? clamp(int(gid.x) + i, 0, w - 1) : int(gid.x);
        int y = horizontal ? int(gid.y) : clamp(int(gid.y) + i, 0, h - 1);
        sum += rgbOf(texelFetch(src, ivec2(x, y), 0)) * wt;
        wsum += wt;
    }
    writeHalf(vec4(sum / wsum, 1.0f), gid);
}

#elif defined(KERNEL_k_stage)
layout(set = 0, binding = 1) uniform sampler2D cur;
layout(set = 0, binding = 2) uniform sampler2D local;
layout(set = 0, binding = 3) uniform sampler2D hal;
layout(set = 0, binding = 4) uniform sampler2D bloom;
layout(set = 0, binding = 5) uniform sampler2D gtex;
layout(set = 0, binding = 6) uniform sampler2D ctex;
layout(set = 0, binding = 7, rgba16f) uniform writeonly image2D outTex;
void main() {
    KERNEL_START
    vec2 uv = uvOf(gid, outW, outH);
    vec3 lin = rgbOf(texelFetch(cur, ivec2(gid), 0));
    int stage = int(P[uStage]);
    vec3 res = lin;
    if (stage == kStageScatter) {
        res = scatterStage(lin, uv, hal, bloom);
    } else if (stage == kStageSquash) {
        res = squashStage(lin, uv, local);
    } else if (stage == kStageGlue) {
        res = glueStage(lin);
    } else if (stage == kStagePrint) {
        res = printStage(lin, uv, float(outW), float(outH));
    } else if (stage == kStageGrain) {
        vec3 d = toSrgb(lin);
        res = toLin(d + grainDelta(uv, gid, d, d, gtex, ctex));
    }
    writeHalf(vec4(res, 1.0f), gid);
}

#elif defined(KERNEL_k_final)
layout(set = 0, binding = 1) uniform sampler2D src;
layout(set = 0, binding = 2) uniform sampler2D cur;
layout(set = 0, binding = 3) uniform sampler2D gtex;
layout(set = 0, binding = 4) uniform sampler2D ctex;
layout(set = 0, binding = 5) uniform sampler3D lut;
layout(set = 0, binding = 6, rgba32f) uniform writeonly image2D outTex;
void main() {
    KERNEL_START
    vec2 uv = uvOf(gid, outW, outH);
    vec4 s = texelFetch(src, ivec2(gid), 0);
    vec3 srcC = source(rgbOf(s), lut);
    vec3 d = toSrgb(rgbOf(texelFetch(cur, ivec2(gid), 0)));
    vec3 o;
    if (P[uGrainSolo] > 0.5f) {
        o = clamp(0.5f + grainDelta(uv, gid, d, vec3(0.5f), gtex, ctex), vec3(0.0f), vec3(1.0f));
    } else {
        if (P[uLutPos] == kLutAfterU) d = applyLut(clamp(d, vec3(0.0f), vec3(1.0f)), lut);
        o = mixOut(srcC, d, P[uMix]);
    }
    // Sources far beyond any picture can overflow the looks: such a value leaves as 0.
    o = vec3(finiteOr0(o.x), finiteOr0(o.y), finiteOr0(o.z));
    if (s.w <= 0.0f) o = rgbOf(s);
    imageStore(outTex, ivec2(gid), vec4(o, s.w));
}

#else
#error "compile with KERNEL_<name> defined"
#endif
