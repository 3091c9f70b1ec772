// The backend encoder: one framing path for every kind.
#include "halvern/messages/backend.h"

namespace halvern::messages {
namespace {

struct Encoder {
  WriteBuffer& buf;

  Result<void> operator()(const startup::SslResponse& m) const {
    buf.put_u8(m.byte());
    return {};
  }
  Result<void> operator()(const startup::GssEncResponse& m) const {
    buf.put_u8(m.byte());
    return {};
  }
  template <BackendMessage M>
  Result<void> operator()(const M& m) const {
    return encode_message(m, buf);
  }
};

}  // namespace

Result<void> HalvernBackendMessage::encode(WriteBuffer& buf) const {
  return std::visit(Encoder{buf}, kind);
}

}  // namespace halvern::messages
