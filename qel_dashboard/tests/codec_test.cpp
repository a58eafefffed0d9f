#include "qel_dashboard/codec.h"

#include <memory>
#include <set>
#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "qel_dashboard/schema.h"
#include "qel_dashboard/tests/message_fill.h"
#include "qel_dashboard/tests/wire_text.h"
#include "testing/reply_items.h"

namespace qel_dashboard {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

std::unique_ptr<Message> make(const Descriptor* d) {
  return std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

std::unique_ptr<Message> make(std::string_view name) {
  const Descriptor* d = schema_file()->FindMessageTypeByName(std::string(name));
  EXPECT_NE(d, nullptr) << name;
  return make(d);
}

using testing::hex;
using testing::unhex;

TEST(DashboardSchema, HasTheMessagesAndMethodsOfTheProtocol) {
  const auto* file = schema_file();
  EXPECT_EQ(file->package(), "qel_dashboard");
  EXPECT_EQ(file->message_type_count(), 128);
  EXPECT_EQ(file->dependency_count(), 0);
  ASSERT_EQ(service_methods().size(), 91u);
  EXPECT_EQ(service_methods().front().path, "/qel_dashboard.Dashboard/RegisterUser");
  EXPECT_EQ(service_methods()[65].path, "/qel_dashboard.Dashboard/ListWorkspaceFiles");
  EXPECT_EQ(service_methods().back().path, "/qel_dashboard.Dashboard/SetActiveArtifactEndpoint");
  int maps = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      EXPECT_EQ(d->field(j)->number(), j + 1) << d->name();  // numbered from 1 without gaps
      maps += d->field(j)->is_map();
    }
  }
  EXPECT_EQ(maps, 10);
}

TEST(DashboardSchema, EmbeddedDescriptorSetCarriesTheFileWithComments) {
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(std::string(descriptor_set_bytes())));
  ASSERT_EQ(set.file_size(), 1);
  EXPECT_EQ(set.file(0).name(), "qel_dashboard.proto");
  EXPECT_EQ(set.file(0).message_type_size(), 128);
  EXPECT_EQ(set.file(0).syntax(), "proto3");
  bool found = false;
  for (const auto& loc : set.file(0).source_code_info().location()) {
    if (loc.leading_comments().find("Request to upload a chunk of the file") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
}

TEST(DashboardSchema, FieldNameSpellings) {
  const std::pair<const char*, const char*> snake[] = {
      {"memberIdMapping", "member_id_mapping"}, {"extraSettingsJSON", "extra_settings_json"},
      {"fullName", "full_name"}, {"workspaceId", "workspace_id"}, {"modelType", "model_type"},
      {"safetyLevel", "safety_level"}, {"created_id", "created_id"}};
  for (auto [in, out] : snake) EXPECT_EQ(snake_case_name(in), out);
  const std::pair<const char*, const char*> camel[] = {
      {"workspace_id", "workspaceId"}, {"linked_group_ids", "linkedGroupIds"}, {"fullName", "fullName"}, {"result", "result"}};
  for (auto [in, out] : camel) EXPECT_EQ(camel_case_key(in), out);
}

struct KnownBytes {
  const char* message;
  void (*set)(Message*);
  const char* bytes;
};

TEST(DashboardCodec, EncodesTheProtocolsExampleBytes) {
  const KnownBytes cases[] = {
      {"StandardReply", [](Message*) {}, ""},
      {"GetInfoObj", [](Message*) {}, ""},
      {"StandardReply", [](Message* m) {
         auto* r = static_cast<StandardReply*>(m);
         r->set_result("ok");
         r->set_status("success");
       }, "0A 02 6F 6B 12 07 73 75 63 63 65 73 73"},
      {"ObjectAddedReply", [](Message* m) {
         auto* r = static_cast<ObjectAddedReply*>(m);
         r->set_result("ok");
         r->set_status("success");
         r->set_created_id("abc");
       }, "0A 02 6F 6B 12 07 73 75 63 63 65 73 73 1A 03 61 62 63"},
      {"InviteUserObj", [](Message* m) {
         auto* r = static_cast<InviteUserObj*>(m);
         r->set_username("");
         r->set_workspace_id("w");
       }, "0A 00 1A 01 77"},
      {"GetFeedbackEntriesObj", [](Message* m) {
         auto* r = static_cast<GetFeedbackEntriesObj*>(m);
         r->set_workspace_id("w");
         r->set_since_timestamp(0);
         r->set_limit(0);
       }, "0A 01 77 10 00 18 00"},
      {"InitUploadObj", [](Message* m) { (*static_cast<InitUploadObj*>(m)->mutable_metadata())[""] = ""; }, "3A 00"},
      {"InitUploadObj", [](Message* m) { (*static_cast<InitUploadObj*>(m)->mutable_metadata())["k"] = ""; }, "3A 03 0A 01 6B"},
      {"GetAvailableResourcesReply", [](Message* m) {
         (*static_cast<GetAvailableResourcesReply*>(m)->mutable_toolidmapping())["t"];
       }, "32 03 0A 01 74"},
      {"GetInfoReply", [](Message* m) { static_cast<GetInfoReply*>(m)->mutable_info(); }, "0A 00"},
      {"SendExtensionEmailObj", [](Message* m) { static_cast<SendExtensionEmailObj*>(m)->add_cc(""); }, "12 00"},
      {"WorkspaceFileObject", [](Message* m) {
         auto* r = static_cast<WorkspaceFileObject*>(m);
         r->set_can_read(true);
         r->add_linked_group_ids("g");
       }, "7A 01 67 80 01 01"},
  };
  for (const auto& c : cases) {
    auto m = make(c.message);
    c.set(m.get());
    std::string bytes = encode(*m);
    EXPECT_EQ(hex(bytes), c.bytes) << c.message;
    EXPECT_EQ(encoded_len(*m), bytes.size());
    auto back = make(c.message);
    ASSERT_TRUE(decode(bytes, back.get()).ok()) << c.message;
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *back)) << c.message;
  }
}

TEST(DashboardCodec, EveryMessageRoundTripsAndAgreesWithLibprotobuf) {
  const auto* file = schema_file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    for (auto how : {testing::Fill::kValues, testing::Fill::kDefaults}) {
      const Descriptor* d = file->message_type(i);
      auto m = make(d);
      testing::fill(m.get(), how);
      std::string bytes = encode(*m);
      auto ours = make(d);
      ASSERT_TRUE(decode(bytes, ours.get()).ok()) << d->name() << ": " << decode(bytes, ours.get()).error().message;
      EXPECT_TRUE(MessageDifferencer::Equals(*m, *ours)) << d->name();
      // Wire compatibility both ways with the library's own parser and serializer.
      auto theirs = make(d);
      ASSERT_TRUE(theirs->ParseFromString(bytes)) << d->name();
      EXPECT_TRUE(MessageDifferencer::Equals(*m, *theirs)) << d->name();
      auto again = make(d);
      ASSERT_TRUE(decode(m->SerializeAsString(), again.get()).ok()) << d->name();
      EXPECT_TRUE(MessageDifferencer::Equals(*m, *again)) << d->name();
    }
  }
}

TEST(DashboardCodec, PresenceSurvivesTheWire) {
  InviteUserObj present;
  present.set_username("");
  InviteUserObj back;
  ASSERT_TRUE(decode(encode(present), &back).ok());
  EXPECT_TRUE(back.has_username());
  EXPECT_FALSE(back.has_email());

  GetUserInfoReply reply;
  reply.mutable_user_info()->set_id("u");
  GetUserInfoReply reply_back;
  ASSERT_TRUE(decode(encode(reply), &reply_back).ok());
  EXPECT_FALSE(reply_back.user_info().has_timestamp_created());
}

struct DecodeCase {
  const char* name;
  const char* message;
  const char* bytes;
  const char* error;  // nullptr: decodes
};

TEST(DashboardCodec, DecodeErrorsCarryTheProtocolsTexts) {
  std::string deep_groups_ok, deep_groups_bad;
  for (int i = 0; i < 100; ++i) deep_groups_ok += "2B ";
  for (int i = 0; i < 100; ++i) deep_groups_ok += "2C ";
  for (int i = 0; i < 101; ++i) deep_groups_bad += "2B ";
  for (int i = 0; i < 101; ++i) deep_groups_bad += "2C ";
  deep_groups_ok.pop_back();
  deep_groups_bad.pop_back();
  const DecodeCase cases[] = {
      {"wrong wire type", "StandardReply", "10 01",
       "failed to decode Protobuf message: StandardReply.status: invalid wire type: Varint (expected LengthDelimited)"},
      {"bad UTF-8 inside a map value", "GetAvailableResourcesReply", "32 05 12 03 0A 01 FF",
       "failed to decode Protobuf message: ToolObject.name: GetAvailableResourcesReply.tool_id_mapping: invalid string value: data is not UTF-8 encoded"},
      {"bad UTF-8 in a map key", "InitUploadObj", "3A 03 0A 01 C0",
       "failed to decode Protobuf message: InitUploadObj.metadata: invalid string value: data is not UTF-8 encoded"},
      {"field number 0", "StandardReply", "00 01", "failed to decode Protobuf message: invalid tag value: 0"},
      {"wire type 6", "StandardReply", "0E", "failed to decode Protobuf message: invalid wire type value: 6"},
      {"wire type 7", "GetInfoObj", "0F", "failed to decode Protobuf message: invalid wire type value: 7"},
      {"key above 32 bits", "StandardReply", "80 80 80 80 10", "failed to decode Protobuf message: invalid key value: 4294967296"},
      {"length past the end", "StandardReply", "0A 05 61", "failed to decode Protobuf message: StandardReply.result: buffer underflow"},
      {"input ends in a key", "StandardReply", "80", "failed to decode Protobuf message: invalid varint"},
      {"input ends in a length", "StandardReply", "0A", "failed to decode Protobuf message: StandardReply.result: invalid varint"},
      {"ten-byte varint above 01", "AgentObject", "20 FF FF FF FF FF FF FF FF FF 02",
       "failed to decode Protobuf message: AgentObject.creativity: invalid varint"},
      {"end group outside a group", "StandardReply", "2C", "failed to decode Protobuf message: unexpected end group tag"},
      {"end group of another field", "StandardReply", "2B 34", "failed to decode Protobuf message: unexpected end group tag"},
      {"unknown length-delimited past the end", "GetInfoObj", "2A 09 00", "failed to decode Protobuf message: buffer underflow"},
      {"nested field past its length", "GetInfoReply", "0A 02 0A 03 61 62 63",
       "failed to decode Protobuf message: GetInfoReply.info: delimited length exceeded"},
      {"map with wire type 0", "GetAvailableResourcesReply", "10 00",
       "failed to decode Protobuf message: GetAvailableResourcesReply.member_id_mapping: invalid wire type: Varint (expected LengthDelimited)"},
      {"camelCase field named in snake case", "ModelObject", "10 00",
       "failed to decode Protobuf message: ModelObject.model_type: invalid wire type: Varint (expected LengthDelimited)"},
      {"groups 100 deep are skipped", "GetInfoObj", deep_groups_ok.c_str(), nullptr},
      {"groups 101 deep", "GetInfoObj", deep_groups_bad.c_str(), "failed to decode Protobuf message: recursion limit reached"},
      {"unknown fields of every wire type", "GetInfoObj", "08 96 01 11 01 02 03 04 05 06 07 08 1A 01 61 23 08 01 24 2D 01 02 03 04", nullptr},
  };
  for (const auto& c : cases) {
    auto m = make(c.message);
    auto status = decode(unhex(c.bytes), m.get());
    if (!c.error) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << (status.ok() ? "" : status.error().message);
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().message, c.error) << c.name;
  }
}

// Every repeated and map field of every reply, found from the schema's descriptors: a reply that
// fills it with 4 MB or more of minimal items is refused while it decodes as a reply, naming the field,
// before its items are converted (each becomes an object or a text of its own in every converted
// form); a few such items decode. Read as any message (as the dashboard server reads requests), the
// same bytes are bounded by the decoded message's memory alone.
TEST(DashboardCodec, EveryReplyItemIsCountedWithWhatItsConversionBuilds) {
  const auto fields = qel::testing::reply_item_fields();
  std::set<std::string> names;
  for (const auto& field : fields) names.insert(field.name());
  for (const char* known : {"GetAvailableResourcesReply.workspaces.groups.members",
                            "GetAvailableResourcesReply.toolIdMapping", "GetAvailableResourcesReply.modelIdMapping.modelType",
                            "ListArtifactsReply.artifacts.metadata", "ListWorkspaceFilesReply.files.linked_group_ids"}) {
    EXPECT_TRUE(names.contains(known)) << known;
  }
  for (const auto& field : fields) {
    SCOPED_TRACE(field.name());
    auto reply = make(field.reply);
    const std::string few = qel::testing::reply_with_items(field, 10);
    EXPECT_TRUE(decode_reply(few, reply.get()).ok());
    // From 4 MB on, doubled until refused (items whose frames are longer need more of them).
    std::string many;
    qel::Status refused = qel::Ok();
    for (size_t count = 1024; many.size() <= 16'000'000; count *= 2) {
      many = qel::testing::reply_with_items(field, count);
      if (many.size() < 4'000'000) continue;
      refused = decode_reply(many, reply.get());
      if (!refused.ok()) break;
    }
    ASSERT_FALSE(refused.ok());
    const std::string& text = refused.error().message;
    // Named from the innermost field out.
    const auto* named = field.path.back();
    EXPECT_TRUE(text.starts_with("failed to decode Protobuf message: " + named->containing_type()->name() + "." +
                                 snake_case_name(named->name()) + ": "))
        << text;
    EXPECT_NE(text.find(" " + field.reply->name() + "."), std::string::npos) << text;
    // Refused for what converting the items builds, or (a text map's entries, which take more as
    // decoded than as one converted member) for the decoded message's own memory.
    const std::string budget = std::to_string(decode_memory_budget(many.size()));
    const std::string of = " (16 times its " + std::to_string(many.size()) + " bytes, and 16777216)";
    EXPECT_TRUE(text.ends_with(": the reply's items take more than " + budget + " bytes in memory once converted" + of) ||
                (named->is_map() && text.ends_with(": the decoded message takes more than " + budget + " bytes in memory" + of)))
        << text;
    EXPECT_EQ(reply->ByteSizeLong(), 0u) << "a refused reply is left cleared";
    auto plain = decode(many, reply.get());
    if (!plain.ok()) {
      EXPECT_NE(plain.error().message.find("the decoded message takes more than"), std::string::npos);
    }
  }
}

// Decoding counts the memory of what it builds: input of many tiny items (an empty workspace is
// two bytes, a list place of a one-byte id three, an empty member entry two) is refused once the
// count passes its budget, 16 times the input and 16 MiB; input that holds its items' own bytes
// decodes at any size up to the protocol's limit. A refused merge leaves the value as it was.
TEST(DashboardCodec, DecodedMemoryIsBoundedByTheInput) {
  auto repeat = [](std::string_view item, size_t times) {
    std::string out;
    out.reserve(item.size() * times);
    for (size_t i = 0; i < times; ++i) out += item;
    return out;
  };
  auto refused = [](size_t size, const char* where) {
    return std::string("failed to decode Protobuf message: ") + where + "the decoded message takes more than " +
           std::to_string(decode_memory_budget(size)) + " bytes in memory (16 times its " + std::to_string(size) +
           " bytes, and 16777216)";
  };
  Workspace ids;
  for (int i = 0; i < 200000; ++i) ids.add_members(std::string(36, 'a' + i % 26));  // 7.6 MB of member ids
  const std::string real_ids = encode(ids);
  ids.Clear();
  GetAvailableResourcesReply lists;
  Workspace* w = lists.add_workspaces();
  for (int i = 0; i < 1000; ++i) w->add_members(std::string(36, 'm'));
  const std::string one_list = encode(lists);
  struct Case {
    const char* name;
    const char* message;
    std::string bytes;
    std::string error;  // empty: decodes
  } cases[] = {
      {"a few empty workspaces", "GetAvailableResourcesReply", repeat(unhex("0A 00"), 1000), ""},
      {"5 MB of empty workspaces", "GetAvailableResourcesReply", repeat(unhex("0A 00"), 2'500'000),
       refused(5'000'000, "GetAvailableResourcesReply.workspaces: ")},
      {"5 MB of empty member entries", "GetAvailableResourcesReply", repeat(unhex("12 00"), 2'500'000),
       refused(5'000'000, "GetAvailableResourcesReply.member_id_mapping: ")},
      {"8.1 MB of one-letter ids", "Workspace", repeat(unhex("22 01 61"), 2'700'000),
       refused(8'100'000, "Workspace.members: ")},
      {"7.6 MB of ids of 36 letters", "Workspace", real_ids, ""},
      {"a workspace listed 1,000 times", "GetAvailableResourcesReply", repeat(one_list, 1000), ""},
  };
  for (const auto& c : cases) {
    auto m = make(c.message);
    auto status = decode(c.bytes, m.get());
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << (status.ok() ? "" : status.error().message);
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().message, c.error) << c.name;
  }
  GetAvailableResourcesReply kept;
  kept.add_workspaces()->set_id("w");
  ASSERT_FALSE(merge(repeat(unhex("0A 00"), 2'500'000), &kept).ok());
  ASSERT_EQ(kept.workspaces_size(), 1);
  EXPECT_EQ(kept.workspaces(0).id(), "w");
}

TEST(DashboardCodec, DecodingRules) {
  // A uint32 keeps the low 32 bits of the varint.
  AgentObject agent;
  ASSERT_TRUE(decode(unhex("20 85 80 80 80 10"), &agent).ok());
  EXPECT_EQ(agent.creativity(), 5u);

  // Fields in any order; a singular field keeps its last value; a nested message is merged.
  GetUserInfoReply info;
  ASSERT_TRUE(decode(unhex("0A 03 12 01 62 0A 03 0A 01 61 0A 03 12 01 63"), &info).ok());
  EXPECT_EQ(info.user_info().id(), "a");
  EXPECT_EQ(info.user_info().username(), "c");

  // Two entries with one key: the later value wins.
  InitUploadObj upload;
  ASSERT_TRUE(decode(unhex("3A 06 0A 01 6B 12 01 31 3A 06 0A 01 6B 12 01 32"), &upload).ok());
  ASSERT_EQ(upload.metadata().size(), 1u);
  EXPECT_EQ(upload.metadata().at("k"), "2");

  // Unknown fields are skipped and do not come back when the value is encoded again.
  StandardReply reply;
  ASSERT_TRUE(decode(unhex("0A 02 6F 6B 3A 01 78 40 01"), &reply).ok());
  EXPECT_EQ(hex(encode(reply)), "0A 02 6F 6B");

  // A repeated string with one empty element.
  SendExtensionEmailObj mail;
  ASSERT_TRUE(decode(unhex("12 00"), &mail).ok());
  ASSERT_EQ(mail.cc_size(), 1);
  EXPECT_EQ(mail.cc(0), "");
}

// A varint may take more bytes than its value needs (up to ten), in keys and lengths alike, at any
// level; the library's own parser refuses keys and lengths of more than five bytes.
TEST(DashboardCodec, LongVarintsInKeysAndLengthsDecode) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* expected;  // the value, as the codec encodes it
  };
  const Case cases[] = {
      {"six-byte key", "8A 80 80 80 80 00 02 6F 6B", "0A 02 6F 6B"},
      {"ten-byte key", "8A 80 80 80 80 80 80 80 80 00 02 6F 6B", "0A 02 6F 6B"},
      {"ten-byte length", "0A 82 80 80 80 80 80 80 80 80 00 6F 6B", "0A 02 6F 6B"},
      {"long key and length of an unknown field", "AA 80 80 80 80 00 83 80 80 80 80 80 80 80 80 00 61 62 63 12 01 73",
       "12 01 73"},
  };
  for (const auto& c : cases) {
    StandardReply reply;
    auto status = decode(unhex(c.bytes), &reply);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message;
    EXPECT_EQ(hex(encode(reply)), c.expected) << c.name;
  }

  GetUserInfoReply info;  // inside a nested message: a long length outside, a long key inside
  ASSERT_TRUE(decode(unhex("0A 88 80 80 80 80 80 00 8A 80 80 80 80 00 01 61"), &info).ok());
  EXPECT_EQ(info.user_info().id(), "a");

  InitUploadObj upload;  // inside a map entry
  ASSERT_TRUE(decode(unhex("3A 10 8A 80 80 80 80 00 01 6B 92 80 80 80 80 00 01 76"), &upload).ok());
  ASSERT_EQ(upload.metadata().size(), 1u);
  EXPECT_EQ(upload.metadata().at("k"), "v");

  // The value still decides: a long key above 32 bits is refused as before.
  EXPECT_EQ(decode(unhex("80 80 80 80 80 80 80 80 80 01"), &info).error().message,
            "failed to decode Protobuf message: invalid key value: 9223372036854775808");
}

TEST(DashboardCodec, MergeAddsToAnExistingValueAndFailsWithoutChangingIt) {
  AddRoleObj role;
  ASSERT_TRUE(decode(unhex("0A 01 77 1A 01 61"), &role).ok());
  ASSERT_TRUE(merge(unhex("12 01 6E 1A 01 62"), &role).ok());
  EXPECT_EQ(role.workspace_id(), "w");
  EXPECT_EQ(role.name(), "n");
  ASSERT_EQ(role.permissions_size(), 2);
  EXPECT_FALSE(merge(unhex("12 05"), &role).ok());
  EXPECT_EQ(role.name(), "n");

  EXPECT_FALSE(decode(unhex("0A 01 77 10 01"), &role).ok());
  EXPECT_EQ(role.workspace_id(), "");  // a failed decode leaves the default value
}

}  // namespace
}  // namespace qel_dashboard
