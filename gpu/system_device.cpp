// Which device is the system default. Off Apple there is no Metal device:
// none, unless the software device was chosen for this process. (On Apple
// this is where MTLCreateSystemDefaultDevice would be reached.)
#include <atomic>

#include "gpu/metal.h"
#include "gpu/soft_device.h"

namespace bwk::mtl {
namespace {
std::atomic<bool> softwareDefault{false};
std::atomic<int> deviceRequests{0};
}  // namespace

void useSoftwareDeviceAsDefault() { softwareDefault = true; }

std::shared_ptr<Device> createSystemDefaultDevice() {
    ++deviceRequests;
    if (softwareDefault) return sharedSoftwareDevice();
    return nullptr;
}

int systemDeviceRequests() { return deviceRequests; }

}  // namespace bwk::mtl
