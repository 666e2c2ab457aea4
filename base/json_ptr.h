#pragma once
// Owns one json-c object (one reference to it), released on every way out.
#include <json-c/json.h>

#include <memory>

struct JsonPutter {
  void operator()(json_object* object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPutter>;
