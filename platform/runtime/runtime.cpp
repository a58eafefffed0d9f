#include "platform/runtime/runtime.h"
