/*
 * Passes once wordlet.h compiles and the test program links.
 */
#include <gtest/gtest.h>
#include "document-page-renderer/markdown_converters/wordlet/wordlet.h"
TEST(Smoke, Builds) { SUCCEED(); }
