// The setup hook registers the deep-link service before anything else and stops at its failure.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "services/deep_link/deep_link.hpp"
#include "src/lib/setup.hpp"
#include "tests/shell/test_app.hpp"
#include "tests/src/fake_platform.hpp"

namespace dovra::deep_link {
namespace {

using app::fakes::FakePlatform;
using app::fakes::ScopedPlatform;
using app::fakes::TempDir;

TEST(DeepLinkSetupHook, RegistersTheServiceFirst) {
  TempDir roaming, local;
  FakePlatform os;
  os.roaming = roaming.path();
  os.local = local.path();
  // Installed before the app is made and the hook runs, so that both see the temporary folders
  // instead of the user's own.
  ScopedPlatform installed(os);
  auto app = shell::testing::make_app();
  auto done = app::setup_app(*app);
  ASSERT_TRUE(done) << done.error();
  EXPECT_NE(app->find_service(kServiceName), nullptr);
  // Exactly one navigation shows that the hook went on past registering the service to opening the
  // page.
  EXPECT_EQ(app.backend->navigations(), std::vector<std::string>{"https://dovra.app/"});
}

TEST(DeepLinkSetupHook, InvalidSettingsStopTheHook) {
  TempDir roaming, local;
  FakePlatform os;
  os.roaming = roaming.path();
  os.local = local.path();
  ScopedPlatform installed(os);
  auto app = shell::testing::make_app([](shell::AppContext& context) {
    // Gives "desktop" a plain string, which the service refuses as its settings.
    context.config.plugins["deep-link"] = {{"desktop", "dovra"}};
  });
  auto done = app::setup_app(*app);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("failed to initialize plugin `deep-link`: "))
      << done.error();
  // The failed service is not left registered, and the empty navigation list shows that the hook
  // stopped before it opened the page.
  EXPECT_EQ(app->find_service(kServiceName), nullptr);
  EXPECT_TRUE(app.backend->navigations().empty());
}

}  // namespace
}  // namespace dovra::deep_link
