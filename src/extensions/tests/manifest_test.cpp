// The manifest reader: records from JSON text, and the exact texts (with positions) of refused
// manifests.
#include "src/extensions/manifest.h"

#include <gtest/gtest.h>

namespace qel::extensions {
namespace {

// Turns acceptance into an empty string. A refusal case whose manifest is wrongly accepted
// therefore fails as a mismatch with its non-empty expected text, and error() is not asked of a
// successful result.
std::string error_of(std::string_view text) {
  auto read = read_manifest(text);
  return read.ok() ? std::string() : read.error().message;
}

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and cannot stand in a
// function that returns one. After a failed read the caller goes on with a default manifest, so
// its own comparisons fail too instead of dereferencing a failed result.
ExtensionManifest read_ok(std::string_view text) {
  auto read = read_manifest(text);
  EXPECT_TRUE(read.ok()) << text << ": " << (read.ok() ? "" : read.error().message);
  return read.ok() ? *read : ExtensionManifest{};
}

constexpr std::string_view kMinimal = R"({"id":"a","name":"A","version":"1","entry":"index.html"})";

TEST(ExtensionManifest, TheFourRequiredKeysAreEnough) {
  ExtensionManifest m = read_ok(kMinimal);
  // Compares the whole record: members the initializer leaves out take the type's defaults, so a
  // value invented for an absent key would show here.
  EXPECT_EQ(m, (ExtensionManifest{.id = "a", .name = "A", .version = "1", .entry = "index.html"}));
  EXPECT_FALSE(m.native.has_value());
  EXPECT_FALSE(m.checksum.has_value());
}

// An optional section has two distinct states: null reads like a missing key, while {} gives a
// present section with an empty list of binaries.
TEST(ExtensionManifest, NullNativeAndChecksumAreAbsentButAnEmptyNativeSectionIsKept) {
  EXPECT_FALSE(read_ok(R"({"id":"a","name":"A","version":"1","entry":"e","native":null,"checksum":null})").native);
  ExtensionManifest declared = read_ok(R"({"id":"a","name":"A","version":"1","entry":"e","native":{}})");
  // ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(declared.native.has_value());
  EXPECT_TRUE(declared.native->binaries.empty());
  EXPECT_EQ(read_ok(R"({"id":"a","name":"A","version":"1","entry":"e","checksum":"abc"})").checksum, "abc");
}

// Binaries may be written as objects or as arrays, mixed in one list. The array order is id, path,
// targets, functions, protocol, args; the unknown key "env" in the first entry is dropped without
// an error.
TEST(ExtensionManifest, BinaryEntriesTakeTheirDefaultsAndMaySkipUnknownKeys) {
  ExtensionManifest m = read_ok(R"({"id":"a","name":"A","version":"1","entry":"e","native":{"binaries":[
      {"id":"tool","path":"bin/tool.exe","env":{"A":"1"}},
      ["two","bin/two",["linux"],["run"],"stdio-json-v1",["--x"]],
      ["three","bin/three"]]}})");
  ASSERT_TRUE(m.native.has_value());
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(m.native->binaries.size(), 3u);
  EXPECT_EQ(m.native->binaries[0], (ExtensionNativeBinary{.id = "tool", .path = "bin/tool.exe"}));
  // Pins the default's text itself. The comparison above takes the protocol from the same default
  // on both sides, so it would still pass if that default changed.
  EXPECT_EQ(m.native->binaries[0].protocol, "stdio-json-v1");
  // The expected value names no protocol because the entry spells out the same text as the
  // default.
  EXPECT_EQ(m.native->binaries[1],
            (ExtensionNativeBinary{
                .id = "two", .path = "bin/two", .targets = {"linux"}, .functions = {"run"}, .args = {"--x"}}));
  // An array entry may end after its path; the four remaining fields then keep their defaults.
  EXPECT_EQ(m.native->binaries[2], (ExtensionNativeBinary{.id = "three", .path = "bin/three"}));
}

// Repetition is an error for known keys, as the duplicate `id` cases below show, but not for
// unknown ones. "ID" differs in case and so counts as unknown: it neither overwrites "a" nor
// clashes with "id". The first "homepage" also makes the reader skip a nested value whole.
TEST(ExtensionManifest, UnknownKeysAreSkippedEvenWhenRepeated) {
  ExtensionManifest m = read_ok(
      R"({"homepage":{"a":[1,{"b":null}]},"id":"a","name":"A","version":"1","entry":"e","homepage":{"x":1},"ID":"B"})");
  EXPECT_EQ(m.id, "a");
}

// A top-level array fills id, name, version, author, description, entry, permissions, native and
// checksum in that order. Author and description cannot be left out before the entry, hence the
// empty strings in the shorter array below.
TEST(ExtensionManifest, ThePositionalFormFillsTheFieldsInOrder) {
  ExtensionManifest m = read_ok(R"(["a","A","1","me","about","index.html",["native_code"],{"binaries":[]},"sum"])");
  EXPECT_EQ(m, (ExtensionManifest{.id = "a",
                                  .name = "A",
                                  .version = "1",
                                  .author = "me",
                                  .description = "about",
                                  .entry = "index.html",
                                  .permissions = {"native_code"},
                                  .native = ExtensionNativeConfig{},
                                  .checksum = "sum"}));
  // Fields after the entry may be left off.
  EXPECT_EQ(read_ok(R"(["a","A","1","","","e"])"),
            (ExtensionManifest{.id = "a", .name = "A", .version = "1", .entry = "e"}));
}

TEST(ExtensionManifest, RefusedManifestsAreReportedWithTheirPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Lines and columns count from 1. A wrong scalar is reported at its last character: in the first
  // case 56 characters precede null, which ends at column 60. A duplicate is reported at the
  // closing quote of the repeated key, a missing field at the closing brace. An object where a
  // sequence belongs is reported one column before its brace: 68 for a brace at 69. Changing any
  // manifest text shifts these numbers.
  const std::vector<Case> cases = {
      {R"({"id":"a","name":"A","version":"1","entry":"e","author":null})",
       "invalid type: null, expected a string at line 1 column 60"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","permissions":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 64"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","permissions":[3]})",
       "invalid type: integer `3`, expected a string at line 1 column 63"},
      {R"({"id":"a","name":"A","version":1.5,"entry":"e"})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 34"},
      // Integers are worded as written, also those that no 64-bit integer holds.
      {R"({"id":"a","name":"A","version":-0,"entry":"e"})",
       "invalid type: integer `-0`, expected a string at line 1 column 33"},
      {R"({"id":"a","name":"A","version":18446744073709551616,"entry":"e"})",
       "invalid type: integer `18446744073709551616`, expected a string at line 1 column 51"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","permissions":[-9223372036854775809]})",
       "invalid type: integer `-9223372036854775809`, expected a string at line 1 column 82"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","native":{"binaries":[{"id":-0.0,"path":"p"}]}})",
       "invalid type: floating point `-0.0`, expected a string at line 1 column 79"},
      {R"({"id":true,"name":"A","version":"1","entry":"e"})",
       "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"id":"a","id":"b","name":"A","version":"1","entry":"e"})", "duplicate field `id` at line 1 column 14"},
      {R"({"name":"A","version":"1"})", "missing field `id` at line 1 column 26"},
      {R"({"id":"a","name":"A","Version":"1","entry":"e"})", "missing field `version` at line 1 column 47"},
      {"{\n\"id\": \"a\",\n\"name\": \"A\",\n\"version\": \"1\",\n\"author\": \"x\",\n\"description\": \"y\",\n"
       "\"permissions\": [],\n\"checksum\": null\n}",
       "missing field `entry` at line 9 column 1"},
      {"[]", "invalid length 0, expected struct ExtensionManifest with 9 elements at line 1 column 2"},
      {R"(["a","A","1","x","y"])",
       "invalid length 5, expected struct ExtensionManifest with 9 elements at line 1 column 21"},
      {R"(["a","A","1","","","e",[],null,null,"extra"])", "trailing characters at line 1 column 37"},
      {R"({"id":"a","name":"A","version":"1","entry":"e"} {})", "trailing characters at line 1 column 49"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct ExtensionManifest at line 1 column 10"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","native":5})",
       "invalid type: integer `5`, expected struct ExtensionNativeConfig at line 1 column 57"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","native":{"binaries":{}}})",
       "invalid type: map, expected a sequence at line 1 column 68"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","native":{"binaries":["x"]}})",
       "invalid type: string \"x\", expected struct ExtensionNativeBinary at line 1 column 72"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","native":{"binaries":[{"path":"p"}]}})",
       "missing field `id` at line 1 column 81"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","native":{"binaries":[{"id":"a","id":"b","path":"x"}]}})",
       "duplicate field `id` at line 1 column 83"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","native":{"binaries":[["tool"]]}})",
       "invalid length 1, expected struct ExtensionNativeBinary with 6 elements at line 1 column 77"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","native":{"binaries":[{"id":"t","path":"p","args":null}]}})",
       "invalid type: null, expected a sequence at line 1 column 101"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","native":{"binaries":[{"id":"t","path":"p","protocol":null}]}})",
       "invalid type: null, expected a string at line 1 column 105"},
      {R"({"id":"a","name":"A","version":"1","entry":"e",)", "EOF while parsing a value at line 1 column 47"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the streamed text tells which
  // manifest failed.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// The returned index is the field's place in the array form: 0 for the id, 5 for the entry, 8 for
// the last of the nine. A key in another case gives nullopt like an unknown one, which is why
// "Version" above ends in a missing `version`.
TEST(ExtensionManifest, KeysAreMatchedByteForByte) {
  EXPECT_EQ(extension_manifest_field_from_str("id"), 0u);
  EXPECT_EQ(extension_manifest_field_from_str("entry"), 5u);
  EXPECT_EQ(extension_manifest_field_from_str("checksum"), 8u);
  EXPECT_EQ(extension_manifest_field_from_str("Entry"), std::nullopt);
  EXPECT_EQ(extension_manifest_field_from_str("homepage"), std::nullopt);
}

TEST(ExtensionManifest, PermissionsAndNativeFunctionNames) {
  ExtensionManifest m = read_ok(R"({"id":"a","name":"A","version":"1","entry":"e","permissions":["native_code"],
      "native":{"binaries":[{"id":"x","path":"x","functions":["a","b"]},{"id":"y","path":"y","functions":["b","c"]}]}})");
  EXPECT_TRUE(m.has_permission("native_code"));
  EXPECT_FALSE(m.has_permission("Native_code"));
  // Names are gathered across binaries with repeats merged: a, b from the first and b, c from the
  // second give three names, not four. The vector comparison also fixes their order.
  EXPECT_EQ(m.native_function_names(), (std::vector<std::string>{"a", "b", "c"}));
  // Without a native section the answer is an empty list, so callers need not check for the
  // section first.
  EXPECT_TRUE(read_ok(kMinimal).native_function_names().empty());
}

}  // namespace
}  // namespace qel::extensions
