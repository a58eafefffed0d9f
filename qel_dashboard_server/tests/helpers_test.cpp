// The helpers the service methods share: the transaction runner, the status text inside messages,
// and the route value conversions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>

#include <google/protobuf/descriptor.h>

#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/pending_invite.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/route_values.h"
#include "qel_dashboard_server/routes/router.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server {
namespace {
namespace fs = std::filesystem;

class Transactions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel-dash-tx-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    db_ = *database::open_dashboard_database(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t tools() {
    auto r = db_.query("SELECT * FROM tool");
    return (*r)[0]->as_array().size();
  }
  fs::path dir_;
  docdb::Database db_;
};

TEST_F(Transactions, CommitStoresEveryWriteAndAFailureStoresNone) {
  auto ok = run_transaction(db_, "add tool", [](docdb::Database& tx) -> Result<int, RpcStatus> {
    if (!tx.create("tool", docdb::Value(docdb::Object{{"name", "a"}})).ok()) return Err(internal_error("create"));
    if (!tx.create("tool", docdb::Value(docdb::Object{{"name", "b"}})).ok()) return Err(internal_error("create"));
    return 2;
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  EXPECT_EQ(tools(), 2u);

  auto failed = run_transaction(db_, "add tool", [](docdb::Database& tx) -> Result<int, RpcStatus> {
    (void)tx.create("tool", docdb::Value(docdb::Object{{"name", "c"}}));
    auto second = tx.create(docdb::RecordId{"tool", "x"}, docdb::Value(docdb::Object{}));
    auto again = tx.create(docdb::RecordId{"tool", "x"}, docdb::Value(docdb::Object{}));
    if (!again.ok()) return Err(rpc_status(StatusCode::kAlreadyExists, again.error().message));
    return 0;
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, StatusCode::kAlreadyExists);  // the write's own status
  EXPECT_EQ(tools(), 2u);
  // The database is free for the next writer.
  EXPECT_TRUE(db_.create("tool", docdb::Value(docdb::Object{{"name", "d"}})).ok());
}

TEST(StatusText, CodeDescriptionAndEscapedMessage) {
  EXPECT_EQ(status_text(internal_error("")), "code: 'Internal error'");
  EXPECT_EQ(status_text(not_found("Role does not exist")),
            "code: 'Some requested entity was not found', message: \"Role does not exist\"");
  EXPECT_EQ(status_text(internal_error("a \"q\" \\ b\nc")),
            "code: 'Internal error', message: \"a \\\"q\\\" \\\\ b\\nc\"");
}

TEST(RouteValues, ModelLocationAndSafetyLevel) {
  for (auto t : {"privateServer", "PrivateServer", "private_server"}) {
    EXPECT_EQ(routes::parse_model_location(t), routes::ModelLocation::PrivateServer) << t;
  }
  EXPECT_EQ(routes::parse_model_location("Local"), routes::ModelLocation::Local);
  EXPECT_EQ(routes::parse_model_location("cloud"), routes::ModelLocation::Cloud);
  for (auto t : {"private-server", "PRIVATESERVER", "LOCAL", "Private_Server", " local", ""}) {
    EXPECT_FALSE(routes::parse_model_location(t)) << t;
  }
  EXPECT_EQ(routes::parse_model_safety_level("medium"), routes::ModelSafetyLevel::Medium);
  EXPECT_FALSE(routes::parse_model_safety_level(""));
  EXPECT_FALSE(routes::parse_model_safety_level("Medium "));
  EXPECT_EQ(routes::unknown_model_location("x").message, "ModelLocation x does not exist");
}

TEST(RouteValues, ExtraSettingsIdsAndLookups) {
  auto bad = routes::extra_settings_json_status("{");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, StatusCode::kInvalidArgument);
  EXPECT_EQ(bad.error().message.rfind("Error parsing extraSettingsJSON: ", 0), 0u);
  EXPECT_EQ((*routes::extra_settings_json_status(R"({"a":1})"))["a"], 1);

  EXPECT_EQ(routes::artifact_record_id("abc"), (docdb::RecordId{"artifact", "abc"}));
  EXPECT_EQ(routes::artifact_record_id(""), (docdb::RecordId{"artifact", ""}));
  EXPECT_FALSE(routes::artifact_record_id(std::nullopt));
  EXPECT_EQ(routes::id_text_or_unknown(std::nullopt), "unknown");
  EXPECT_EQ(routes::id_text_or_unknown("f1"), "f1");

  EXPECT_FALSE(routes::workspace_file_by_id_query(std::nullopt));
  auto q = routes::workspace_file_by_id_query(docdb::RecordId{"workspace_file", "f1"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->text, "SELECT * FROM workspace_file WHERE id = $id");
  EXPECT_EQ(q->params.at("id"), docdb::Value(docdb::RecordId{"workspace_file", "f1"}));
}

TEST(RouteValues, PendingInviteDefaultHoldsAllEightKeys) {
  const docdb::Value v = records::encode(records::PendingInvite{});
  ASSERT_EQ(v.as_object().size(), 8u);
  for (auto k : {"id", "group_id", "email", "user"}) EXPECT_TRUE(v.get(k).is_none()) << k;
  EXPECT_EQ(v.get("workspace_id"), docdb::Value(docdb::RecordId{"none", "none"}));
  EXPECT_EQ(v.get("send_email_timeout"), docdb::Value(int64_t{0}));
  auto with_null = v;
  with_null.as_object()["email"] = docdb::Value::null();
  EXPECT_EQ(records::decode<records::PendingInvite>(with_null).error().message,
            "Failed to deserialize field 'email' on type 'PendingInvite': Failed to convert to none | string: "
            "Expected string, got null");
}

// A reply holding a repeated field (at any depth) can gather many stored records: every such
// method of the method table must name what keeps its reply within the limit.
bool holds_repeated(const google::protobuf::Descriptor* type, std::set<const google::protobuf::Descriptor*>& seen) {
  if (!seen.insert(type).second) return false;
  for (int i = 0; i < type->field_count(); ++i) {
    const auto* field = type->field(i);
    if (field->is_repeated()) return true;  // maps too
    if (field->message_type() && holds_repeated(field->message_type(), seen)) return true;
  }
  return false;
}

// A manager's listing puts the groups of the workspace in place of those listed for the caller's
// membership: each key once, the workspace's groups in their order after any others.
TEST(RouteValues, GroupMessagesReplacedInOnePassAsOneAtATime) {
  auto group = [](const std::string& key, const std::string& name) {
    return records::Group{.id = docdb::RecordId{"group", key}, .name = name};
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> listed;  // id, name
    std::vector<records::Group> replacing;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{{"a", "old"}}, {}, {{"a", "old"}}},
      {{}, {group("a", "A"), group("b", "B")}, {{"a", "A"}, {"b", "B"}}},
      {{{"b", "old"}, {"x", "kept"}}, {group("a", "A"), group("b", "B")}, {{"x", "kept"}, {"a", "A"}, {"b", "B"}}},
      {{{"a", "old"}}, {group("a", "first"), group("c", "C"), group("a", "last")}, {{"c", "C"}, {"a", "last"}}},
      {{{"a", "old"}}, {records::Group{.name = "no id"}}, {{"a", "old"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    google::protobuf::RepeatedPtrField<qel_dashboard::Group> groups;
    for (const auto& [id, name] : cases[i].listed) {
      auto* g = groups.Add();
      g->set_id(id);
      g->set_name(name);
    }
    routes::replace_group_messages(groups, cases[i].replacing);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& g : groups) got.emplace_back(g.id(), g.name());
    EXPECT_EQ(got, cases[i].want) << "case " << i;
  }
}

TEST(ListingBounds, EveryMethodWhoseReplyHoldsARepeatedFieldHasABound) {
  const auto* service = qel_dashboard::StandardReply::descriptor()->file()->FindServiceByName("Dashboard");
  ASSERT_NE(service, nullptr);
  std::set<std::string> covered;
  for (const auto& cover : routes::listing_bounds()) {
    EXPECT_TRUE(covered.insert(std::string(cover.method)).second) << cover.method << " named twice";
    EXPECT_NE(routes::find_method_by_path("/qel_dashboard.Dashboard/" + std::string(cover.method)), nullptr)
        << cover.method << " is no method of the table";
  }
  size_t listings = 0;
  for (const auto& method : routes::method_table()) {
    const auto* described = service->FindMethodByName(std::string(method.name));
    ASSERT_NE(described, nullptr) << method.name;
    std::set<const google::protobuf::Descriptor*> seen;
    if (!holds_repeated(described->output_type(), seen)) {
      EXPECT_FALSE(covered.contains(std::string(method.name))) << method.name << " answers no repeated field";
      continue;
    }
    ++listings;
    EXPECT_TRUE(covered.contains(std::string(method.name)))
        << method.name << " answers " << described->output_type()->full_name()
        << ", which holds a repeated field, and no listing bound covers it";
  }
  EXPECT_EQ(listings, covered.size());
}

}  // namespace
}  // namespace qel::dashboard_server
