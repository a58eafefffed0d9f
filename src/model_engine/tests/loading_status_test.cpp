/*
 * Pins the three renderings of a model's loading status, namely the JSON value, the log form and
 * the payload tagged with the model id, together with the equality of statuses.
 */
#include "src/model_engine/loading_status.h"

#include <gtest/gtest.h>

namespace {

using namespace qel::app::model_engine;
using qel::json::Value;

// States without data serialize as a bare string, states with data as an object with one key. The
// payload is flat instead: `status` always holds the state's name, and `status_pct` becomes `pct`
// beside it, so Loading{0} still sends `"pct":0`.
TEST(LoadingStatusForms, JsonLogAndPayload) {
  struct Case {
    LoadingStatus status;
    std::string json, log, payload;
  } cases[] = {
      {Unloaded{}, R"("unloaded")", "Unloaded", R"({"modelId":"a b/é","status":"unloaded"})"},
      {Loading{0}, R"({"loading":{"status_pct":0}})", "Loading { status_pct: 0 }",
       R"({"modelId":"a b/é","pct":0,"status":"loading"})"},
      {Loading{100}, R"({"loading":{"status_pct":100}})", "Loading { status_pct: 100 }",
       R"({"modelId":"a b/é","pct":100,"status":"loading"})"},
      {Loaded{}, R"("loaded")", "Loaded", R"({"modelId":"a b/é","status":"loaded"})"},
      {Failed{""}, R"({"failed":{"message":""}})", R"(Failed { message: "" })",
       R"({"message":"","modelId":"a b/é","status":"failed"})"},
      {Failed{"no \"file\""}, R"({"failed":{"message":"no \"file\""}})", R"(Failed { message: "no \"file\"" })",
       R"({"message":"no \"file\"","modelId":"a b/é","status":"failed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.status).dump(), c.json);
    EXPECT_EQ(debug_form(c.status), c.log);
    EXPECT_EQ(model_status_payload("a b/é", c.status).dump(), c.payload);
  }
  EXPECT_EQ(debug_form(ModelStatusEvent{"m1", Loading{40}}),
            R"(ModelStatusEvent { model_id: "m1", status: Loading { status_pct: 40 } })");
  // Equality compares the data too, not just which state is held.
  EXPECT_NE(LoadingStatus(Failed{"a"}), LoadingStatus(Failed{"b"}));
  EXPECT_EQ(LoadingStatus(Loading{4}), LoadingStatus(Loading{4}));
}

}  // namespace
