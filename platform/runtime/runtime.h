// Concurrency primitives shared by every subsystem.
#pragma once
