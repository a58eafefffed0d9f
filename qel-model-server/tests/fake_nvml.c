/* The few NVML entry points backend detection calls. FAKE_NVML_DEVICES sets the device count
   (default 1); FAKE_NVML_INIT_FAILS makes initialisation fail. */
#include <stdlib.h>

int nvmlInit_v2(void) { return getenv("FAKE_NVML_INIT_FAILS") ? 9 : 0; }
int nvmlShutdown(void) { return 0; }
const char* nvmlErrorString(int code) { return code == 9 ? "Driver Not Loaded" : "Unknown Error"; }
int nvmlDeviceGetCount_v2(unsigned* count) {
  const char* n = getenv("FAKE_NVML_DEVICES");
  *count = n ? (unsigned)atoi(n) : 1u;
  return 0;
}
