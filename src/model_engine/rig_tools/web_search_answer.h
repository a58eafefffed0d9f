// The parts of the instant-answer reply of the web search service that the web search tool reads.
// Keys are the service's own, compared exactly ("FirstURL", "Result", "Text", "icon", ...).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/codec.h"

namespace qel::model_engine::rig_tools::web_search {

struct Icon {
  std::string height;
  std::string url;
  std::string width;
  bool operator==(const Icon&) const = default;
};

constexpr auto qel_record(codec::tag<Icon>) {
  using namespace codec;
  return record<Icon>("Icon", defaulted("height", &Icon::height), defaulted("url", &Icon::url),
                      defaulted("width", &Icon::width));
}

struct RelatedTopic;

// The nested topics of a topic, read by the same rules to any depth.
struct TopicListCodec {
  using value_type = std::optional<std::vector<RelatedTopic>>;
  static std::string expected();
  static Status read(json::Reader& r, value_type& out);
  static void write(json::TextWriter& w, const value_type& v);
  static json::Value to_value(const value_type& v);
};

struct RelatedTopic {
  std::string first_url;
  std::optional<Icon> icon;
  std::string result;
  std::string text;
  std::optional<std::string> name;
  std::optional<std::vector<RelatedTopic>> topics;
  bool operator==(const RelatedTopic&) const = default;
};

constexpr auto qel_record(codec::tag<RelatedTopic>) {
  using namespace codec;
  using T = RelatedTopic;
  return record<T>("RelatedTopic", required("FirstURL", &T::first_url), defaulted("icon", &T::icon),
                   required("Result", &T::result), required("Text", &T::text), defaulted("name", &T::name),
                   defaulted<TopicListCodec>("topics", &T::topics));
}

struct DuckDuckGoResponse {
  std::vector<RelatedTopic> related_topics;
  std::vector<json::Value> results;
  bool operator==(const DuckDuckGoResponse&) const = default;
};

constexpr auto qel_record(codec::tag<DuckDuckGoResponse>) {
  using namespace codec;
  using R = DuckDuckGoResponse;
  return record<R>("DuckDuckGoResponse", defaulted("RelatedTopics", &R::related_topics),
                   defaulted("Results", &R::results));
}

}  // namespace qel::model_engine::rig_tools::web_search
