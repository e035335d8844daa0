// Helpers for the GPU renderer's tests: a GPU state on its own software
// device, small frames, and comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "engine/image.h"
#include "gpu/gpu.h"
#include "gpu/soft_device.h"
#include "gpu/vulkan_device.h"
#include "perf/test_frame.h"

namespace bwk::test {

struct SoftGpu {
    std::shared_ptr<mtl::SoftwareDevice> device = std::make_shared<mtl::SoftwareDevice>();
    Gpu g;
    SoftGpu() { initGpu(g, device, kernelSource()); }
};

// Points Mesa's shader cache (and any other XDG cache) at a folder of the
// test's own, removed when the test program ends, so tests never write into
// the user's ~/.cache.
inline void isolateDriverCaches() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            std::string pattern = (std::filesystem::temp_directory_path() / "bwk-vk-cache-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) return;
            path = pattern;
            ::setenv("MESA_SHADER_CACHE_DIR", pattern.c_str(), 1);
            ::setenv("XDG_CACHE_HOME", pattern.c_str(), 1);
        }
        ~Folder() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    };
    static Folder folder;
}

// A GPU state on a Vulkan device (a CPU driver such as lavapipe is welcome),
// with the validation layer recording every message when it is installed.
// device is empty, with the reason in problem, where there is none.
struct VulkanGpu {
    std::shared_ptr<mtl::VulkanDevice> device;
    Gpu g;
    std::string problem;
    bool validated = false;
    VulkanGpu() {
        isolateDriverCaches();
        mtl::VulkanOptions options;
        options.anyDevice = true;
        options.validation = true;
        device = mtl::VulkanDevice::create(options, problem);
        validated = device != nullptr;
        if (!device && problem.find("validation layer") != std::string::npos) {
            options.validation = false;  // reported by validationNote()
            device = mtl::VulkanDevice::create(options, problem);
        }
        if (device) initGpu(g, device, kernelSource());
    }
    std::vector<std::string> messages() const { return device ? device->validationMessages() : std::vector<std::string>{}; }
};

// A GPU state on the device named "software" or "vulkan", for tests that run
// on both; the reason when there is no such device.
struct AnyGpu {
    std::unique_ptr<SoftGpu> soft;
    std::unique_ptr<VulkanGpu> vulkan;
    Gpu* g = nullptr;
    std::string problem;
    explicit AnyGpu(const std::string& kind) {
        if (kind == "software") {
            soft = std::make_unique<SoftGpu>();
            g = &soft->g;
        } else {
            vulkan = std::make_unique<VulkanGpu>();
            if (vulkan->device) g = &vulkan->g;
            problem = vulkan->problem;
        }
    }
    std::vector<std::string> messages() const { return vulkan ? vulkan->messages() : std::vector<std::string>{}; }
};

// A smooth colour ramp with a few bright spots, display values, alpha 1.
inline Image rampImage(int w, int h) {
    return perf::frameOf(w, h, [](float* p, int x, int y, float u, float v) {
        p[0] = u;
        p[1] = 0.5f + 0.4f * std::sin(6.0f * u + 3.0f * v);
        p[2] = v * v;
        p[3] = 1.0f;
        if ((x * 7 + y * 3) % 23 == 0) p[0] = p[1] = p[2] = 1.0f;
    });
}

inline float maxAbsDiff(const Image& a, const Image& b) {
    float m = 0.0f;
    for (std::size_t i = 0; i < a.px.size(); ++i) m = std::max(m, std::fabs(a.px[i] - b.px[i]));
    return m;
}

}  // namespace bwk::test
