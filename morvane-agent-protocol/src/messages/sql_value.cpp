// SqlValue constructors.
#include "morvane/protocol/messages/sql_value.h"

namespace morvane::protocol {

// Each constructor returns a value with exactly one kind of the oneof set. Null is marked by
// setting its flag to true.
pb::SqlValue sql_null() {
  pb::SqlValue v;
  v.set_null(true);
  return v;
}

pb::SqlValue sql_integer(std::int64_t value) {
  pb::SqlValue v;
  v.set_integer(value);
  return v;
}

pb::SqlValue sql_real(double value) {
  pb::SqlValue v;
  v.set_real(value);
  return v;
}

// Takes the string by value and moves it into the message.
pb::SqlValue sql_text(std::string value) {
  pb::SqlValue v;
  v.set_text(std::move(value));
  return v;
}

pb::SqlValue sql_blob(std::string bytes) {
  pb::SqlValue v;
  v.set_blob(std::move(bytes));
  return v;
}

}  // namespace morvane::protocol
