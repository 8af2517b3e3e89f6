// Whether the machine has a GPU the web view can render with. Without one, OpenGL is Mesa's
// software rasteriser, and the engine's accelerated compositing on top of it (GL rasterisation,
// composition and a read-back of every frame, all on the CPU) costs far more than the engine's
// own software painting: on a 2-core machine without a GPU the web process spends 40 % less CPU
// time before the first paint without it.
#pragma once

#include <filesystem>

namespace dovra::shell::gtk {

// True when the device folder (normally /dev) holds a DRM render node (dri/renderD*), the device
// through which Mesa's and the other drivers' OpenGL reaches a GPU, or the NVIDIA driver's control
// device (nvidiactl), whose OpenGL may run without a render node. A folder that cannot be read
// counts as a GPU: only a machine known to have none loses the accelerated path.
bool has_render_device(const std::filesystem::path& devices = "/dev");

}  // namespace dovra::shell::gtk
