// Turning a verified update package into an installer on disk and starting it, as the updater
// uses it: the package kinds, the working folder and zip extraction (package.hpp), the command
// lines of NSIS installers and MSI packages (command_line.hpp), and the launch that ends the
// program (launch.hpp).
#pragma once

#include "services/updater/install/command_line.hpp"
#include "services/updater/install/launch.hpp"
#include "services/updater/install/package.hpp"
