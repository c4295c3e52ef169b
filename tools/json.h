// JSON lines for --json: one object per line, built field by field.
//
//   JsonObject o;
//   o.Add("item", "R1").AddValue("value", v).Add("quality", "good").Add("count", 3);
//   std::puts(o.Text().c_str());        // {"item":"R1","value":42,...}
//
// Values: numbers and booleans as JSON numbers and booleans (non-finite
// floating point as null), strings escaped, arrays as JSON arrays, empty as
// null.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessel/com.h"

namespace tessel::cli {

// A JSON string literal with the quotes.
std::string JsonString(std::string_view text);
// A VARIANT as a JSON value.
std::string JsonValue(const VARIANT& v);

class JsonObject {
  public:
    JsonObject& Add(std::string_view key, std::string_view text);
    JsonObject& Add(std::string_view key, const char* text) {
        return Add(key, std::string_view(text));
    }
    JsonObject& Add(std::string_view key, long long number);
    JsonObject& Add(std::string_view key, bool flag);
    JsonObject& AddValue(std::string_view key, const VARIANT& v);
    // An array of strings.
    JsonObject& Add(std::string_view key, const std::vector<std::string>& texts);
    // Raw JSON text (an object or array built elsewhere).
    JsonObject& AddRaw(std::string_view key, std::string_view json);
    std::string Text() const { return "{" + m_body + "}"; }

  private:
    void Key(std::string_view key);
    std::string m_body;
};

// Writes the object and a newline to stdout, flushed (for pipes).
void PrintJson(const JsonObject& o);

}  // namespace tessel::cli
