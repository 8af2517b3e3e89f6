// A program for the shell-execute tests: writes the arguments it received (after its own name),
// one per line in UTF-8, to the file named by DOVRA_ARGS_PROBE_OUT. The file appears complete:
// it is written beside its final name and then renamed.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.pop_back();
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* target = _wgetenv(L"DOVRA_ARGS_PROBE_OUT");
  if (target == nullptr) return 2;
  const std::wstring partial = std::wstring(target) + L".part";
  FILE* file = _wfopen(partial.c_str(), L"wb");
  if (file == nullptr) return 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = narrow(argv[i]) + "\n";
    std::fwrite(arg.data(), 1, arg.size(), file);
  }
  std::fclose(file);
  return MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
