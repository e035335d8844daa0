// The compute encoder and the queue of the devices that run a command buffer
// only when it is committed (the software and the Vulkan device). The encoder
// records each dispatch with the pipeline, textures and bytes bound at that
// moment; the device reads the records at commit and checks the pipeline and
// the bindings then. A device with encoders of its own (Metal) needs neither.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "gpu/metal.h"

namespace bwk::mtl {

// Metal's argument table: texture and buffer indices 0 to 30.
constexpr int kBindingSlots = 31;

struct RecordedDispatch {
    std::shared_ptr<ComputePipelineState> pipeline;
    std::array<std::shared_ptr<Texture>, kBindingSlots> textures;
    std::array<std::vector<unsigned char>, kBindingSlots> buffers;  // setBytes, by index
    std::array<bool, kBindingSlots> hasBuffer{};
    Size grid;

    // The pipeline, when it is one of the device's own kind (P).
    template <class P>
    const P* pipelineAs() const {
        return dynamic_cast<const P*>(pipeline.get());
    }
};

class RecordingEncoder final : public ComputeCommandEncoder {
public:
    explicit RecordingEncoder(std::vector<RecordedDispatch>& dispatches) : dispatches_(dispatches) {}
    void setComputePipelineState(const std::shared_ptr<ComputePipelineState>& s) override { current_.pipeline = s; }
    void setTexture(const std::shared_ptr<Texture>& t, int index) override {
        if (index >= 0 && index < kBindingSlots) current_.textures[index] = t;
    }
    void setBytes(const void* bytes, std::size_t length, int index) override {
        if (index < 0 || index >= kBindingSlots) return;
        const auto* b = static_cast<const unsigned char*>(bytes);
        current_.buffers[index].assign(b, b + length);
        current_.hasBuffer[index] = true;
    }
    // The grid is what a kernel runs over; the group size is the device's.
    void dispatchThreads(Size threads, Size) override {
        RecordedDispatch d = current_;
        d.grid = threads;
        dispatches_.push_back(std::move(d));
    }
    void endEncoding() override {}

private:
    std::vector<RecordedDispatch>& dispatches_;
    RecordedDispatch current_;
};

// A queue whose command buffers are Buffer objects, each made with what the
// device shares with them (State).
template <class Buffer, class State>
class QueueOf final : public CommandQueue {
public:
    explicit QueueOf(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<CommandBuffer> commandBuffer() override { return std::make_shared<Buffer>(state_); }

private:
    std::shared_ptr<State> state_;
};

}  // namespace bwk::mtl
