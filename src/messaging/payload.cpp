/*
 * Reads typed handler fields out of a parsed JSON object, and turns payload text into that object.
 * Every PayloadReader::Read looks its key up through FindKey. An absent key or a null leaves the
 * target alone, and a type mismatch calls Fail. Fail writes only the first error into a slot that
 * nested readers share through error_. status() turns that slot into a kInvalidArgument error once
 * decoding is done.
 */
#include "messaging/payload.h"
#include "core/strings.h"

#include <boost/json/parse.hpp>
#include <limits>

namespace orvik::messaging {
namespace json = boost::json;
namespace {


// Gives the word used in error texts for a value's kind; int64, uint64 and double all fall to the
// default and read as "number".
std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

// The exact key is tried first. Only when it misses does the loop compare every key without regard
// to case, and since the loop never stops early, the last match wins: with keys "Limit" and
// "LIMIT", looking up "limit" returns the value of "LIMIT".
const json::value* FindKey(const json::object& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &it->value();
  const json::value* found = nullptr;
  for (const auto& kv : object) {
    if (EqualFoldAscii(std::string_view(kv.key().data(), kv.key().size()), key)) found = &kv.value();
  }
  return found;
}

PayloadReader::PayloadReader(const json::object& object)
    : object_(&object), error_(std::make_shared<std::optional<std::string>>()) {}

// Once an error is stored, later mismatches return here without overwriting it, including
// mismatches from nested readers that share error_. The text names the kind that was found: a
// number under "fiscalNumber" gives "cannot unmarshal number into field fiscalNumber of type
// string".
void PayloadReader::Fail(std::string_view key, std::string_view expected) {
  if (error_->has_value()) return;
  const json::value* v = Find(key);
  std::string got = v ? std::string(KindName(*v)) : "nothing";
  *error_ = "json: cannot unmarshal " + got + " into field " + std::string(key) + " of type " +
            std::string(expected);
}

void PayloadReader::SetError(std::string text) {
  if (!error_->has_value()) *error_ = std::move(text);
}

Status PayloadReader::status() const {
  if (error_->has_value()) return Error::New(**error_, ErrorKind::kInvalidArgument);
  return OkStatus();
}

void PayloadReader::Read(std::string_view key, std::string& out) {
  const json::value* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return Fail(key, "string");
  out.assign(v->get_string().data(), v->get_string().size());
}

void PayloadReader::Read(std::string_view key, bool& out) {
  const json::value* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_bool()) return Fail(key, "bool");
  out = v->get_bool();
}

// Accepts an int64, or a uint64 no larger than int64 max; anything else, such as the double 12.5,
// records an int64 error.
void PayloadReader::Read(std::string_view key, int64_t& out) {
  const json::value* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() &&
             v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get_uint64());
  } else {
    Fail(key, "int64");
  }
}

// Only int64-kind values within int's range pass, so 3000000000 fails even though it is an
// integer.
void PayloadReader::Read(std::string_view key, int& out) {
  const json::value* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_int64() && v->get_int64() >= std::numeric_limits<int>::min() &&
      v->get_int64() <= std::numeric_limits<int>::max()) {
    out = static_cast<int>(v->get_int64());
  } else {
    Fail(key, "int");
  }
}

// Integer kinds are widened, so 3 reads as 3.0; only non-numeric kinds fail.
void PayloadReader::Read(std::string_view key, double& out) {
  const json::value* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_double()) {
    out = v->get_double();
  } else if (v->is_int64()) {
    out = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    out = static_cast<double>(v->get_uint64());
  } else {
    Fail(key, "float64");
  }
}

void PayloadReader::Read(std::string_view key, std::vector<std::string>& out) {
  const json::value* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return Fail(key, "[]string");
  // Builds into a local vector and assigns out only at the end, so a non-string element records
  // the error and leaves out untouched; a null element becomes an empty string.
  std::vector<std::string> values;
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      values.emplace_back();
    } else if (e.is_string()) {
      values.emplace_back(e.get_string().data(), e.get_string().size());
    } else {
      return Fail(key, "[]string");
    }
  }
  out = std::move(values);
}

void PayloadReader::Read(std::string_view key, std::vector<int64_t>& out) {
  const json::value* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return Fail(key, "[]int64");
  std::vector<int64_t> values;
  for (const auto& e : v->get_array()) {
    if (e.is_int64()) {
      values.push_back(e.get_int64());
    } else if (e.is_null()) {
      // A null element reads as 0, just as a null element in a string list becomes an empty
      // string.
      values.push_back(0);
    } else {
      return Fail(key, "[]int64");
    }
  }
  out = std::move(values);
}

// Unlike the typed overloads, this one copies a present null in rather than skipping it.
void PayloadReader::Read(std::string_view key, json::value& out) {
  const json::value* v = Find(key);
  if (v == nullptr) return;
  out = *v;
}

Result<json::value> ParsePayloadText(std::string_view payload) {
  // An empty text is rejected before parsing and gets its own message.
  if (payload.empty())
    return Error::New("unexpected end of JSON input", ErrorKind::kInvalidArgument);
  boost::system::error_code ec;
  json::value v = json::parse(payload, ec);
  if (ec) return Error::New("json: " + ec.message(), ErrorKind::kInvalidArgument);
  return v;
}

Status DecodePayloadText(std::string_view payload, json::object& out) {
  auto parsed = ParsePayloadText(payload);
  if (!parsed.ok()) return parsed.error();
  // A JSON null counts as an empty record, so out is cleared rather than left as it was.
  if (parsed->is_null()) {
    out.clear();
    return OkStatus();
  }
  if (!parsed->is_object()) {
    return Error::New(
        "json: cannot unmarshal " + std::string(KindName(*parsed)) + " into a payload record",
        ErrorKind::kInvalidArgument);
  }
  out = std::move(parsed->get_object());
  return OkStatus();
}

}  // namespace orvik::messaging
