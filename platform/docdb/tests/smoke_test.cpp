/*
 * Passes once the test program builds against the database header and starts.
 */
#include <gtest/gtest.h>
#include "platform/docdb/database.h"
TEST(Smoke, Opens) { SUCCEED(); }
