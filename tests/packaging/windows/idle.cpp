// A program that runs until it is ended: the tests put it in the installation folder as
// dovra.exe, as a Dovra window the user left open.
#include <windows.h>

int main() {
  Sleep(INFINITE);
  return 0;
}
