// Decoding request payloads into handler records.
//
// A payload record is a plain struct plus one free function, found by
// argument-dependent lookup, that reads its keys:
//
//   struct ShiftsRequest {
//     std::string fiscal_number;
//     int64_t limit = 0;
//     std::vector<std::string> fiscal_numbers;
//     std::optional<SalePayment> payment;  // a nested record, decoded the same
//     way
//   };
//   inline void DecodePayload(PayloadReader& in, ShiftsRequest& out) {
//     in.Read("fiscalNumber", out.fiscal_number);
//     in.Read("limit", out.limit);
//     in.Read("fiscalNumbers", out.fiscal_numbers);
//     in.Read("payment", out.payment);
//   }
//
// Keys are matched without regard to case (an exact match wins), unknown keys
// are ignored, missing keys and JSON null leave the field as it was. A value
// of the wrong JSON type (a number where a string belongs, 12.5 for an
// integer, an integer out of range) records an error; the first error is the
// one reported and the whole payload is then rejected. Nested records, lists
// of records and optional records decode through their own DecodePayload.
//
// The reply side uses Boost.JSON's own idiom: give a reply record
//   void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const
//   ShiftsReply& r) {
//     jv = {{"fiscalNumber", r.fiscal_number}, {"shifts",
//     boost::json::value_from(r.shifts)}};
//   }
// and pass the record to SendResponse (messaging/reply.h); objects keep their
// keys in insertion order, which is the output order.
//
// Handlers that prefer to look at the raw object can decode into
// boost::json::object directly (UnmarshalPayload<boost::json::object>) and use
// FindKey for case-insensitive lookups.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvik::messaging {

/// The member of `object` named `key` without regard to ASCII case; an exact
/// match is preferred, otherwise the last case-insensitive match. nullptr when
/// absent.
const boost::json::value* FindKey(const boost::json::object& object, std::string_view key);

class PayloadReader;

/// True for records that have a DecodePayload(PayloadReader&, T&) overload.
template <typename T>
concept DecodableRecord = requires(PayloadReader& in, T& out) {
  DecodePayload(in, out);
};

/// Reads typed fields out of one JSON object; see the file comment.
class PayloadReader {
 public:
  /// A reader over `object` with its own error slot.
  explicit PayloadReader(const boost::json::object& object);

  /// The raw member (case-insensitive), nullptr when absent.
  const boost::json::value* Find(std::string_view key) const { return FindKey(*object_, key); }
  const boost::json::object& Object() const { return *object_; }

  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, bool& out);
  void Read(std::string_view key, int& out);
  void Read(std::string_view key, int64_t& out);
  void Read(std::string_view key, double& out);
  void Read(std::string_view key, std::vector<std::string>& out);
  void Read(std::string_view key, std::vector<int64_t>& out);
  /// Any JSON value, kept as is (null included when present).
  void Read(std::string_view key, boost::json::value& out);
  /// An optional field: set when the key is present and not null.
  template <typename T>
  void Read(std::string_view key, std::optional<T>& out) {
    const boost::json::value* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!out) out.emplace();
    Read(key, *out);
  }
  /// A nested record.
  template <DecodableRecord T>
  void Read(std::string_view key, T& out) {
    const boost::json::value* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_object()) return Fail(key, "object");
    PayloadReader nested(v->get_object(), error_);
    DecodePayload(nested, out);
  }
  /// A list of records.
  template <DecodableRecord T>
  void Read(std::string_view key, std::vector<T>& out) {
    const boost::json::value* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_array()) return Fail(key, "array");
    out.clear();
    for (const auto& item : v->get_array()) {
      T record{};
      if (!item.is_null()) {
        if (!item.is_object()) return Fail(key, "array of objects");
        PayloadReader nested(item.get_object(), error_);
        DecodePayload(nested, record);
      }
      out.push_back(std::move(record));
    }
  }

  /// Records a decoding error of the caller's own (the first one is kept).
  void SetError(std::string text);
  /// OK, or the first error met.
  Status status() const;

 private:
  PayloadReader(const boost::json::object& object, std::shared_ptr<std::optional<std::string>> err)
      : object_(&object), error_(std::move(err)) {}
  void Fail(std::string_view key, std::string_view expected);

  const boost::json::object* object_;
  std::shared_ptr<std::optional<std::string>> error_;  // shared with nested readers
};

/// Decodes a raw payload text into `out`: "null" leaves `out` as it is; an
/// empty text (payload absent), text that is not JSON and any JSON value other
/// than an object or null fail.
template <DecodableRecord T>
Status DecodePayloadText(std::string_view payload, T& out);
/// The same for handlers that want the raw object ("null" gives {}).
Status DecodePayloadText(std::string_view payload, boost::json::object& out);

/// Parses a payload text into a JSON value (helper of the template above).
Result<boost::json::value> ParsePayloadText(std::string_view payload);

template <DecodableRecord T>
Status DecodePayloadText(std::string_view payload, T& out) {
  auto parsed = ParsePayloadText(payload);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return OkStatus();
  if (!parsed->is_object()) {
    return Error::New("json: cannot unmarshal " +
                      std::string(parsed->is_array() ? "array" : "value") +
                      " into a payload record");
  }
  PayloadReader reader(parsed->get_object());
  DecodePayload(reader, out);
  return reader.status();
}

}  // namespace orvik::messaging
