// Format selectors of portals.
#include "halvern/api/portal.h"

namespace halvern::api::portal {

// One code applies to all fields, two or more apply by position, and with none the
// default-constructed Format is returned.
Format Format::from_codes(std::span<const int16_t> codes) {
  Format f;
  if (codes.size() == 1) {
    // Any code but 1 counts as text.
    f.kind_ = codes[0] == 1 ? Kind::UnifiedBinary : Kind::UnifiedText;
  } else if (codes.size() >= 2) {
    f.kind_ = Kind::Individual;
    f.codes_.assign(codes.begin(), codes.end());
  }
  return f;
}

FieldFormat Format::format_for(size_t index) const {
  switch (kind_) {
    case Kind::UnifiedText:
      return FieldFormat::Text;
    case Kind::UnifiedBinary:
      return FieldFormat::Binary;
    case Kind::Individual:
      // A field past the list is text: with codes {0, 1}, index 1 is binary and index 2 is text.
      return index < codes_.size() && codes_[index] == 1 ? FieldFormat::Binary : FieldFormat::Text;
  }
  return FieldFormat::Text;
}

}  // namespace halvern::api::portal
