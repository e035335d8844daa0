// The kernels of the GPU renderer: the twins of the software renderer's
// passes, with the same formulas, constants and order of operations. The
// uniform names (uW ... uReach) and the values shared with the host side
// (kStageScatter ... kHalTintB) are defined by the text compiled directly
// before this one. One thread per texel of the output texture; every sampled
// read goes through S. Written in a plain subset of the language (no
// swizzles, explicit float literals) so that it also compiles as C++.
#include <metal_stdlib>
using namespace metal;

constexpr sampler S(coord::normalized, address::clamp_to_edge, filter::linear);
constant float3 LW = float3(0.2126f, 0.7152f, 0.0722f);

// ---------------------------------------------------------------- shared ----

float toLin(float c) {
    float x = max(c, 0.0f);
    return x < 0.04045f ? x / 12.92f : pow((x + 0.055f) / 1.055f, 2.4f);
}

float3 toLin(float3 c) { return float3(toLin(c.x), toLin(c.y), toLin(c.z)); }

float toSrgb(float c) {
    float x = max(c, 0.0f);
    return x < 0.0031308f ? x * 12.92f : 1.055f * pow(x, 0.41666666f) - 0.055f;
}

float3 toSrgb(float3 c) { return float3(toSrgb(c.x), toSrgb(c.y), toSrgb(c.z)); }

float3 rgbOf(float4 c) { return float3(c.x, c.y, c.z); }

float sq(float x) { return x * x; }
float finiteOr0(float v) { return isfinite(v) ? v : 0.0f; }

// Every texture a kernel writes, except the result, holds half floats. A value
// beyond the largest finite half (65504) would be stored as infinity, and one
// infinity spreads through every blur and mix after it; such values are held at
// 65504 instead. Values within it, and NaN, pass unchanged.
constant float HALF_MAX = 65504.0f;

float toHalfRange(float x) { return x > HALF_MAX ? HALF_MAX : (x < -HALF_MAX ? -HALF_MAX : x); }

void writeHalf(texture2d<float, access::write> out, float4 v, uint2 gid) {
    out.write(float4(toHalfRange(v.x), toHalfRange(v.y), toHalfRange(v.z), toHalfRange(v.w)), gid);
}

float2 uvOf(uint2 gid, uint w, uint h) {
    return float2((float(gid.x) + 0.5f) / float(w), (float(gid.y) + 0.5f) / float(h));
}

// The LUT blended into c: the domain mapped to texel centres of the cube.
float3 applyLut(float3 c, texture3d<float> lut, constant float* P) {
    float3 lo = float3(P[uLutMin0], P[uLutMin1], P[uLutMin2]);
    float3 hi = float3(P[uLutMax0], P[uLutMax1], P[uLutMax2]);
    float3 t = clamp((c - lo) / (hi - lo), float3(0.0f), float3(1.0f));
    float n = P[uLutSize];
    float3 l = rgbOf(lut.sample(S, t * (n - 1.0f) / n + 0.5f / n));
    return mix(c, l, P[uLutAmt]);
}

// A source colour, after the LUT when it is placed before the look.
float3 source(float3 c, texture3d<float> lut, constant float* P) {
    return P[uLutPos] == kLutBeforeU ? applyLut(c, lut, P) : c;
}

// Offset sample position: scaled about the centre, then moved.
float2 tap(float2 uv, float2 off, float scale) { return 0.5f + (uv - 0.5f) * scale - off; }

uint3 pcg3d(uint3 v) {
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
float3 grainDelta(float2 uv, uint2 gid, float3 d, float3 base,
                  texture2d<float, access::read> gtex, texture2d<float> ctex,
                  constant float* P) {
    float4 gv = gtex.read(gid);
    float3 g = float3(gv.x * P[uGnR], gv.y * P[uGnG], gv.z * P[uGnB]);
    float k = P[uGrit];
    if (k > 0.0f) {
        g = float3(precise::tanh(k * g.x) / k * P[uGritNorm],
                   precise::tanh(k * g.y) / k * P[uGritNorm],
                   precise::tanh(k * g.z) / k * P[uGritNorm]);
    }
    float M = (g.x + g.y + g.z) * 0.57735f;
    g = (M + (g - M) * P[uChroma]) * float3(P[uLayerR], P[uLayerG], P[uLayerB]);
    float s = clamp(ctex.sample(S, uv).x * P[uClumpNorm], -2.0f, 2.0f);
    float q = max(0.0f, 1.0f + P[uClump] * 0.8f * s);
    float Y = clamp(dot(d, LW), 0.0f, 1.0f);
    float wS = exp(-sq(Y - 0.08f) / 0.08f);
    float wM = exp(-sq(Y - 0.5f) / 0.08f);
    float wH = exp(-sq(Y - 0.92f) / 0.08f);
    float resp = (wS * P[uRespSh] + wM * P[uRespMid] + wH * P[uRespHi]) / max(wS + wM + wH, 0.0001f);
    float A = max(P[uGrain], P[uGrainSolo] > 0.5f ? 0.04f : 0.0f);
    float amp = resp * A * 0.45f * P[uGrainMix];
    float3 gg = g * q * amp;
    return gg + P[uRide] * (2.0f * max(base, float3(0.0f)) * gg - gg);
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
float curve(float z, constant float* P) {
    float y = z * P[uPunch];
    y = comp(y, P[uHiT], P[uHiR], P[uKnee]);
    y = -comp(-y, -P[uLoT], P[uLoR], 0.75f * P[uKnee]);
    return y + P[uMakeup];
}

float soft(float v) { return v < 0.9f ? v : 0.9f + 0.1f * (1.0f - exp(-(v - 0.9f) / 0.1f)); }

// The clamped final mix: the result leaves 0 to 1 only as far as the source does.
float3 mixOut(float3 src, float3 wet, float m) {
    return clamp(mix(src, wet, m), min(src, float3(0.0f)), max(src, float3(1.0f)));
}

// --------------------------------------------------------------- sections ----

float3 scatterStage(float3 lin, float2 uv, texture2d<float> hal, texture2d<float> bloom,
                    constant float* P) {
    float hl = dot(rgbOf(hal.sample(S, uv)), LW) * P[uHalAmt];
    float3 b = rgbOf(bloom.sample(S, uv));
    return lin + P[uScatMix] * (hl * float3(kHalTintR, kHalTintG, kHalTintB) + P[uBloomAmt] * b);
}

float squashOwn(float c, float shift, constant float* P) {
    return 0.18f * exp2(curve(log2(max(c, 0.000001f) / 0.18f) + shift, P));
}

float3 squashStage(float3 lin, float2 uv, texture2d<float> local, constant float* P) {
    float L = max(dot(lin, LW), 0.000001f);
    float x = log2(L / 0.18f);
    float base = local.sample(S, uv).w - log2(0.18f);
    float xl = base + (x - base) * (1.0f - P[uDetail]);
    float shift = xl - x;
    float3 linked = lin * exp2(curve(xl, P) - x);
    float3 per = float3(squashOwn(lin.x, shift, P), squashOwn(lin.y, shift, P),
                        squashOwn(lin.z, shift, P));
    float3 col = mix(per, linked, P[uLink]);
    return mix(lin, float3(soft(col.x), soft(col.y), soft(col.z)), P[uSqMix]);
}

float3 glueStage(float3 lin, constant float* P) {
    float3 m = float3(0.84f, 0.07f, 0.03f) * lin.x + float3(0.12f, 0.85f, 0.11f) * lin.y +
               float3(0.04f, 0.08f, 0.86f) * lin.z;
    float3 d = toSrgb(mix(lin, m, P[uBleed]));
    float Y = dot(d, LW);
    float cb = (d.z - Y) / 1.8556f;
    float cr = (d.x - Y) / 1.5748f;
    float C = sqrt(cb * cb + cr * cr);
    float h = C > 0.00001f ? atan2(cr, cb) : 0.0f;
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
    return toLin(mix(toSrgb(lin), float3(r, g, b), P[uGlueMix]));
}

float3 printStage(float3 lin, float2 uv, float w, float h, constant float* P) {
    float3 d0 = toSrgb(lin);
    float aspect = w / h;
    float halfDiag = sqrt(aspect * aspect + 1.0f) * 0.5f;
    float dx = (uv.x - 0.5f) * aspect;
    float dy = uv.y - 0.5f;
    float r = sqrt(dx * dx + dy * dy) / halfDiag;
    float vig = 1.0f - P[uVig] * smoothstep(0.3f, 1.05f, r);
    float3 d = (P[uFade] + (P[uCap] - P[uFade]) * clamp(d0, float3(0.0f), float3(1.0f))) * vig;
    return toLin(mix(d0, d, P[uPrintMix]));
}

// ---------------------------------------------------------------- kernels ----

kernel void k_input(texture2d<float, access::read> src [[texture(0)]],
                    texture3d<float> lut [[texture(1)]],
                    texture2d<float, access::write> out [[texture(2)]],
                    constant float* P [[buffer(0)]],
                    uint2 gid [[thread_position_in_grid]]) {
    if (gid.x >= out.get_width() || gid.y >= out.get_height()) return;
    float3 c = source(rgbOf(src.read(gid)), lut, P);
    writeHalf(out, float4(toLin(c) * exp2(P[uExposure]), 1.0f), gid);
}

kernel void k_offset(texture2d<float> cur [[texture(0)]],
                     texture2d<float, access::write> out [[texture(1)]],
                     constant float* P [[buffer(0)]],
                     uint2 gid [[thread_position_in_grid]]) {
    if (gid.x >= out.get_width() || gid.y >= out.get_height()) return;
    float2 uv = uvOf(gid, out.get_width(), out.get_height());
    float3 c = rgbOf(cur.sample(S, uv));
    float r = cur.sample(S, tap(uv, float2(P[uOffR0], P[uOffR1]), P[uScaleR])).x;
    float g = cur.sample(S, tap(uv, float2(P[uOffG0], P[uOffG1]), 1.0f)).y;
    float b = cur.sample(S, tap(uv, float2(P[uOffB0], P[uOffB1]), P[uScaleB])).z;
    writeHalf(out, float4(mix(c, float3(r, g, b), P[uOffMix]), 1.0f), gid);
}

kernel void k_prep(texture2d<float> cur [[texture(0)]],
                   texture2d<float, access::write> out [[texture(1)]],
                   constant float* P [[buffer(0)]],
                   uint2 gid [[thread_position_in_grid]]) {
    if (gid.x >= out.get_width() || gid.y >= out.get_height()) return;
    float2 uv = uvOf(gid, out.get_width(), out.get_height());
    float px = 1.0f / P[uW];
    float py = 1.0f / P[uH];
    float3 c = (rgbOf(cur.sample(S, float2(uv.x - px, uv.y - py))) +
                rgbOf(cur.sample(S, float2(uv.x + px, uv.y - py))) +
                rgbOf(cur.sample(S, float2(uv.x - px, uv.y + py))) +
                rgbOf(cur.sample(S, float2(uv.x + px, uv.y + py)))) * 0.25f;
    if (P[uPrepMode] == 0.0f) {
        writeHalf(out, float4(0.0f, 0.0f, 0.0f, log2(max(dot(c, LW), 0.00001f))), gid);
    } else {
        writeHalf(out, float4(max(c - P[uPrepTh], float3(0.0f)), 1.0f), gid);
    }
}

kernel void k_blur(texture2d<float> src [[texture(0)]],
                   texture2d<float, access::write> out [[texture(1)]],
                   constant float* P [[buffer(0)]],
                   uint2 gid [[thread_position_in_grid]]) {
    if (gid.x >= out.get_width() || gid.y >= out.get_height()) return;
    float2 uv = uvOf(gid, out.get_width(), out.get_height());
    float sigma = P[uSigma];
    if (sigma < 0.5f) {
        writeHalf(out, src.sample(S, uv), gid);
        return;
    }
    float st = max(3.0f * sigma / 24.0f, 1.0f);
    float4 sum = float4(0.0f);
    float wsum = 0.0f;
    for (int i = -24; i <= 24; i++) {
        float x = float(i) * st;
        float w = exp(-0.5f * x * x / (sigma * sigma));
        sum += src.sample(S, float2(uv.x + x * P[uDirX], uv.y + x * P[uDirY])) * w;
        wsum += w;
    }
    writeHalf(out, sum / wsum, gid);
}

kernel void k_noise(texture2d<float, access::write> out [[texture(0)]],
                    constant float* P [[buffer(0)]],
                    uint2 gid [[thread_position_in_grid]]) {
    if (gid.x >= out.get_width() || gid.y >= out.get_height()) return;
    uint3 h1 = pcg3d(uint3(gid.x, gid.y, uint(P[uFrame])));
    uint3 h2 = pcg3d(h1 ^ uint3(0x9E3779B9u, 0x85EBCA6Bu, 0xC2B2AE35u));
    float3 u1 = (float3(h1 >> 8u) + 0.5f) / 16777216.0f;
    float3 u2 = float3(h2 >> 8u) / 16777216.0f;
    writeHalf(out, float4(sqrt(-2.0f * log(u1)) * cos(6.2831853f * u2), 1.0f), gid);
}

kernel void k_gblur(texture2d<float, access::read> src [[texture(0)]],
                    texture2d<float, access::write> out [[texture(1)]],
                    constant float* P [[buffer(0)]],
                    uint2 gid [[thread_position_in_grid]]) {
    if (gid.x >= out.get_width() || gid.y >= out.get_height()) return;
    bool horizontal = P[uDirX] > 0.0f;
    float3 sigma = float3(P[uGSigR], P[uGSigG], P[uGSigB]);
    float3 s2 = max(sigma * sigma, float3(0.0001f));
    int w = int(out.get_width());
    int h = int(out.get_height());
    float3 sum = float3(0.0f);
    float3 wsum = float3(0.0f);
    for (int i = -kGrainReach; i <= kGrainReach; i++) {
        float o = float(i);
        if (abs(o) > P[uReach]) continue;
        float3 wt = exp(-0.5f * o * o / s2);
        int x = horizontal ? clamp(int(gid.x) + i, 0, w - 1) : int(gid.x);
        int y = horizontal ? int(gid.y) : clamp(int(gid.y) + i, 0, h - 1);
        sum += rgbOf(src.read(uint2(uint(x), uint(y)))) * wt;
        wsum += wt;
    }
    writeHalf(out, float4(sum / wsum, 1.0f), gid);
}

kernel void k_stage(texture2d<float, access::read> cur [[texture(0)]],
                    texture2d<float> local [[texture(1)]],
                    texture2d<float> hal [[texture(2)]],
                    texture2d<float> bloom [[texture(3)]],
                    texture2d<float, access::read> gtex [[texture(4)]],
                    texture2d<float> ctex [[texture(5)]],
                    texture2d<float, access::write> out [[texture(6)]],
                    constant float* P [[buffer(0)]],
                    uint2 gid [[thread_position_in_grid]]) {
    if (gid.x >= out.get_width() || gid.y >= out.get_height()) return;
    float2 uv = uvOf(gid, out.get_width(), out.get_height());
    float3 lin = rgbOf(cur.read(gid));
    int stage = int(P[uStage]);
    float3 res = lin;
    if (stage == kStageScatter) {
        res = scatterStage(lin, uv, hal, bloom, P);
    } else if (stage == kStageSquash) {
        res = squashStage(lin, uv, local, P);
    } else if (stage == kStageGlue) {
        res = glueStage(lin, P);
    } else if (stage == kStagePrint) {
        res = printStage(lin, uv, float(out.get_width()), float(out.get_height()), P);
    } else if (stage == kStageGrain) {
        float3 d = toSrgb(lin);
        res = toLin(d + grainDelta(uv, gid, d, d, gtex, ctex, P));
    }
    writeHalf(out, float4(res, 1.0f), gid);
}

kernel void k_final(texture2d<float, access::read> src [[texture(0)]],
                    texture2d<float, access::read> cur [[texture(1)]],
                    texture2d<float, access::read> gtex [[texture(2)]],
                    texture2d<float> ctex [[texture(3)]],
                    texture3d<float> lut [[texture(4)]],
                    texture2d<float, access::write> out [[texture(5)]],
                    constant float* P [[buffer(0)]],
                    uint2 gid [[thread_position_in_grid]]) {
    if (gid.x >= out.get_width() || gid.y >= out.get_height()) return;
    float2 uv = uvOf(gid, out.get_width(), out.get_height());
    float4 s = src.read(gid);
    float3 srcC = source(rgbOf(s), lut, P);
    float3 d = toSrgb(rgbOf(cur.read(gid)));
    float3 o;
    if (P[uGrainSolo] > 0.5f) {
        o = clamp(0.5f + grainDelta(uv, gid, d, float3(0.5f), gtex, ctex, P), float3(0.0f),
                  float3(1.0f));
    } else {
        if (P[uLutPos] == kLutAfterU) d = applyLut(clamp(d, float3(0.0f), float3(1.0f)), lut, P);
        o = mixOut(srcC, d, P[uMix]);
    }
    // Sources far beyond any picture can overflow the looks: such a value leaves as 0.
    o = float3(finiteOr0(o.x), finiteOr0(o.y), finiteOr0(o.z));
    if (s.w <= 0.0f) o = rgbOf(s);
    out.write(float4(o, s.w), gid);
}
