/*
 * Forwards the nested-topic codec's operations to the generic optional-list codec; defining them
 * here, after RelatedTopic is complete, lets that struct's own record name this codec for its
 * recursive member.
 */
#include "src/model_engine/rig_tools/web_search_answer.h"

namespace qel::model_engine::rig_tools::web_search {

using Topics = codec::OptionalOf<codec::ListOf<codec::Codec<RelatedTopic>>>;

std::string TopicListCodec::expected() { return Topics::expected(); }
Status TopicListCodec::read(json::Reader& r, value_type& out) { return Topics::read(r, out); }
void TopicListCodec::write(json::TextWriter& w, const value_type& v) { Topics::write(w, v); }
json::Value TopicListCodec::to_value(const value_type& v) { return Topics::to_value(v); }

}  // namespace qel::model_engine::rig_tools::web_search
