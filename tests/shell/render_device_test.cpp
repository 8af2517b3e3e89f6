// Whether the web view gets a GPU: which device folders count as having one.
#include "shell/gtk/render_device.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace dovra::shell::gtk {
namespace {

struct DeviceCase {
  const char* name;
  std::vector<std::string> files;  // below the device folder
  bool expected;
};
// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of its raw bytes.
void PrintTo(const DeviceCase& c, std::ostream* os) {
  *os << c.name;
}

// A temporary folder takes the place of the device folder for each case. The process id in its
// path keeps test processes running side by side from deleting each other's files.
class RenderDevice : public ::testing::TestWithParam<DeviceCase> {
 protected:
  void SetUp() override {
    devices_ = std::filesystem::temp_directory_path() /
               ("dovra-render-device-" + std::to_string(::getpid()));
    // Process ids come round again, and a node left by a run that died could turn a false case
    // true.
    std::filesystem::remove_all(devices_);
    std::filesystem::create_directories(devices_);
  }
  void TearDown() override { std::filesystem::remove_all(devices_); }
  std::filesystem::path devices_;
};

TEST_P(RenderDevice, IsFoundByItsNode) {
  for (const auto& file : GetParam().files) {
    // For dri/renderD128 this makes dri/ first. For the bare entry dri it makes nothing new, so
    // the next line leaves dri a regular file, which cannot be listed.
    std::filesystem::create_directories((devices_ / file).parent_path());
    std::ofstream(devices_ / file).put('\0');
  }
  EXPECT_EQ(has_render_device(devices_), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderDevice,
    ::testing::Values(DeviceCase{"NoDevices", {}, false},
                      DeviceCase{"DisplayWithoutRenderNode", {"dri/card0", "dri/by-path/x"}, false},
                      DeviceCase{"RenderNode", {"dri/card0", "dri/renderD128"}, true},
                      DeviceCase{"SecondRenderNode", {"dri/card1", "dri/renderD129"}, true},
                      DeviceCase{"NvidiaWithoutRenderNode", {"nvidiactl", "nvidia0"}, true},
                      // dri/ that cannot be listed: no telling, so the GPU path stays.
                      DeviceCase{"UnlistableDri", {"dri"}, true}));

TEST(RenderDevice, MissingDeviceFolderHasNone) {
  EXPECT_FALSE(has_render_device("/nonexistent-dovra-devices"));
}

}  // namespace
}  // namespace dovra::shell::gtk
