// Where the platform keeps a browser outside the executable search path.
#include <filesystem>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qel::model_engine::rig_tools::web_browsing {

std::vector<std::filesystem::path> platform_browser_paths() {
  std::vector<std::filesystem::path> out;
#ifdef _WIN32
  // The registered Chrome: the default value of its App Paths key.
  wchar_t value[MAX_PATH * 2] = {0};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe",
                   nullptr, RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS) {
    out.emplace_back(value);
  }
  out.emplace_back(L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe");
#endif
  return out;
}

}  // namespace qel::model_engine::rig_tools::web_browsing
