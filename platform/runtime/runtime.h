// The runtime: tasks, clocks and deadlines, cancellation, channels, broadcast, watch, fair locks
// and select. Everything lives in namespace qel::rt; see README.md beside this file.
#pragma once

#include "platform/runtime/broadcast.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/lock.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/wait.h"
#include "platform/runtime/watch.h"
