// Row descriptions.
#include "halvern/messages/response.h"

namespace halvern::messages::data {

// Writes a row description's body: a 16-bit field count, then for each field its zero-terminated
// name and six fixed-width numbers, 18 bytes together.
void RowDescription::encode_body(WriteBuffer& buf) const {
  buf.put_u16(static_cast<uint16_t>(fields.size()));
  for (const auto& f : fields) {
    buf.put_bytes(f.wire_name());
    buf.put_u8(0);
    buf.put_i32(f.table_id);
    buf.put_i16(f.column_id);
    buf.put_i32(f.type_id);
    buf.put_i16(f.type_size);
    buf.put_i32(f.type_modifier);
    buf.put_i16(f.format_code);
  }
}

}  // namespace halvern::messages::data
