// A GUI program that does nothing but carry the executable's resources and image settings, so
// that the resource test can read them back from a linked image.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return 0;
}
