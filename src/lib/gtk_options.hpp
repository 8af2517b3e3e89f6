// The WebKitGTK backend's options of the Linux program, the same for the shipped program and the
// test program.
#pragma once

#include "shell/gtk/gtk_backend.hpp"

namespace dovra::app {

// The program's application id and placeholder colour, and the web-process extension's folder
// found from where the program lies.
shell::GtkOptions gtk_options();

}  // namespace dovra::app
