/*
 * Converts the record to and from its JSON text. Writing builds the object member by member and
 * dumps it; reading parses the text, checks the shape, then takes the strings over one at a time.
 * The first check that fails ends the read with its own message, so a caller gets a full record or
 * an error.
 */
#include "net/public_image_urls.h"

#include <set>

namespace quillory::net {

Json public_image_urls_json(const CloudflaredPublicImageUrls& record) {
  Json out = Json::object();
  out["shareId"] = record.share_id;
  out["urls"] = Json::array();
  for (const std::string& url : record.urls) out["urls"].push_back(url);
  return out;
}

std::string serialize_public_image_urls(CloudflaredPublicImageUrls record) {
  return dump_json(public_image_urls_json(record));
}

Result<CloudflaredPublicImageUrls> parse_public_image_urls(std::string_view json_text) {
  // Duplicate members are refused, which a parsed value can no longer tell.
  std::multiset<std::string> top_keys;
  Json doc;
  try {
    doc = Json::parse(json_text, [&](int depth, Json::parse_event_t event, Json& parsed) {
      // Keys of the outermost object arrive at depth 1, so a name repeated inside a nested value
      // is not counted. Returning true keeps every parsed value.
      if (event == Json::parse_event_t::key && depth == 1) top_keys.insert(parsed.get<std::string>());
      return true;
    });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!doc.is_object()) return fail("invalid type: expected struct CloudflaredPublicImageUrls");
  for (const char* key : {"shareId", "urls"}) {
    // Both tests run for shareId before urls is looked at: {"urls":[],"urls":[]} is reported as
    // missing shareId, not as a duplicate.
    if (top_keys.count(key) > 1) return fail(std::string("duplicate field `") + key + "`");
    if (!doc.contains(key)) return fail(std::string("missing field `") + key + "`");
  }
  CloudflaredPublicImageUrls record;
  QY_TRY(share_id, json::to_string(doc["shareId"]));
  record.share_id = std::move(share_id);
  if (!doc["urls"].is_array()) return fail(json::invalid_type(doc["urls"], "a sequence"));
  for (const Json& url : doc["urls"]) {
    QY_TRY(text, json::to_string(url));
    record.urls.push_back(std::move(text));
  }
  return record;
}

}  // namespace quillory::net
