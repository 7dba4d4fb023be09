#pragma once

// The JSON schemas a helper model's answer must follow. The run schema is also the first
// content of a request workspace's "result-schema.json"; title and preference runs write theirs over it.

#include <string_view>

namespace tavrin_vazi_lib::run_discovery {

/// A run or check discovery answer: the command, its set-up, a label, an explanation and up to
/// eight inspection requests.
inline constexpr std::string_view run_result_schema = R"json({
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "command": { "type": "string", "maxLength": 1000 },
    "setupCommand": { "type": "string", "maxLength": 1000 },
    "label": { "type": "string", "minLength": 1, "maxLength": 80 },
    "explanation": { "type": "string", "minLength": 1, "maxLength": 500 },
    "inspect": {
      "type": "array", "maxItems": 8,
      "items": {
        "type": "object", "additionalProperties": false,
        "properties": {
          "operation": { "type": "string", "enum": ["list", "read", "search", "locate"] },
          "path": { "type": "string", "maxLength": 512 },
          "query": { "type": "string", "maxLength": 200 },
          "offset": { "type": "integer", "minimum": 0, "maximum": 2097152 }
        },
        "required": ["operation", "path", "query", "offset"]
      }
    }
  },
  "required": ["command", "setupCommand", "label", "explanation", "inspect"]
})json";

/// A thread title of 3 to 80 characters.
inline constexpr std::string_view thread_title_schema = R"json({"type":"object","properties":{"title":{"type":"string","minLength":3,"maxLength":80}},"required":["title"],"additionalProperties":false})json";

/// Up to 24 preference instructions, each citing the user messages it rests on.
inline constexpr std::string_view preferences_schema = R"json({"type":"object","additionalProperties":false,"properties":{"preferences":{"type":"array","maxItems":24,"items":{"type":"object","additionalProperties":false,"properties":{"instruction":{"type":"string","minLength":1,"maxLength":300},"evidenceIds":{"type":"array","minItems":1,"maxItems":8,"items":{"type":"string","minLength":1,"maxLength":200}},"replaces":{"type":"array","maxItems":8,"items":{"type":"string","minLength":1,"maxLength":300}}},"required":["instruction","evidenceIds","replaces"]}}},"required":["preferences"]})json";

}
