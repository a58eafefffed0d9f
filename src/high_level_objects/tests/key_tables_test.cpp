/*
 * Checks the JSON form of a standard reply, the labels made from document names, and that the
 * program's label key is one stored object.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "src/high_level_objects/key_tables.h"

namespace qel::high_level_objects {
namespace {

TEST(StandardReplyValue, HoldsExactlyResultAndStatus) {
  qel_dashboard::StandardReply r;
  EXPECT_EQ(json::dump(standard_reply_to_value(r)), R"({"result":"","status":""})");
  r.set_result("sent \"ok\"");
  r.set_status("200");
  EXPECT_EQ(json::dump(standard_reply_to_value(r)), R"({"result":"sent \"ok\"","status":"200"})");
}

TEST(DocumentLabels, HashTheWholeNameAndKeepTheTextBeforeTheFirstDot) {
  LabelKey key{};
  // The bytes 0, 1, 2 and so on make a fixed key, so the recorded digests stay comparable between
  // runs.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  // Expected digests recorded with b3sum over the key bytes followed by the name.
  EXPECT_EQ(hashed_document_names(key, {"report.pdf", "report.tar.gz", "README", ".env"}),
            (std::vector<std::string>{"068b645b.report", "351c32c6.report", "9bf7b3d7.README", "4d8e91ae."}));
  // The hash covers the whole name, which is why the two report files get different labels.
  EXPECT_EQ(document_name_hash(key, "README"), "9bf7b3d7");
}

TEST(DocumentLabels, TheProgramKeyIsMadeOnceAndIsNotAllZero) {
  const LabelKey& a = document_label_key();
  // Equal addresses show that the second call returns the same object.
  EXPECT_EQ(&a, &document_label_key());
  EXPECT_NE(a, LabelKey{});
}

}  // namespace
}  // namespace qel::high_level_objects
