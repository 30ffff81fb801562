// The package's preinst on the machines an armhf, arm64 or amd64 package may
// meet: it must refuse exactly the ARMv6 CPUs under an armhf package. The
// script runs with a stand-in for uname (and for dpkg) found first on PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/temp_dir.h"

namespace orvel {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class PreinstTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bin_.path().empty()); }

  // A program in bin_ that prints `output` and succeeds.
  void Fake(const std::string& name, const std::string& output) {
    const std::string path = bin_.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho '" << output << "'\n";
    ::chmod(path.c_str(), 0755);
  }

  fakes::TempDir bin_{"orvel-preinst"};
};

TEST_F(PreinstTest, RefusesOnlyAnArmv6UnderTheArmhfPackage) {
  struct Case {
    std::optional<std::string> package_arch;  // DPKG_MAINTSCRIPT_ARCH; none: ask dpkg
    std::string native_arch;                  // what dpkg --print-architecture says
    std::string machine;                      // what uname -m says
    std::string action;
    bool refused;
  } cases[] = {
      {"armhf", "armhf", "armv6l", "install", true},  // Raspberry Pi 1, Zero
      {"armhf", "armhf", "armv6l", "upgrade", true},
      {std::nullopt, "armhf", "armv6l", "install", true},
      {"armhf", "armhf", "armv5tel", "install", true},
      // A failed upgrade rolls back whatever the CPU.
      {"armhf", "armhf", "armv6l", "abort-upgrade", false},
      {"armhf", "armhf", "armv7l", "install", false},  // Raspberry Pi 2, 3 with a 32-bit system
      {"armhf", "armhf", "armv8l", "install", false},
      {"armhf", "arm64", "aarch64", "install", false},  // a 64-bit kernel under a 32-bit system
      {std::nullopt, "armhf", "armv7l", "upgrade", false},
      {"arm64", "arm64", "aarch64", "install", false},
      {"amd64", "amd64", "x86_64", "install", false},
      // Other packages never ask what the CPU is.
      {"amd64", "amd64", "armv6l", "install", false},
      {"arm64", "arm64", "armv6l", "upgrade", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package_arch.value_or("(dpkg)") + " " + c.machine + " " + c.action);
    Fake("uname", c.machine);
    Fake("dpkg", c.native_arch);
    std::vector<std::string> env = {"PATH=" + bin_.path() + ":/usr/bin:/bin"};
    // An empty value is as good as none to the script.
    env.push_back("DPKG_MAINTSCRIPT_ARCH=" + c.package_arch.value_or(""));
    fakes::ChildProcess script(
        {"/bin/sh", ORVEL_SOURCE_DIR "/debian/orvel-agent.preinst", c.action}, env);
    const std::optional<int> status = script.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status != 0, c.refused) << script.Stderr();
    if (c.refused) {
      EXPECT_THAT(script.Stderr(),
                  HasSubstr("needs an ARMv7 or newer CPU, but this one is " + c.machine));
    } else {
      EXPECT_EQ(script.Stderr(), "");
    }
    EXPECT_EQ(script.Stdout(), "");
  }
}

}  // namespace
}  // namespace orvel
