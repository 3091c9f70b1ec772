/*
 * Runs a password through ICU's SASLprep profile, going from UTF-8 to UTF-16, through the
 * preparation, and back to UTF-8. Each conversion first asks ICU for the length and then fills a
 * buffer of that size. One status variable passes through all the calls and must be reset after an
 * expected overflow, because ICU functions return at once when handed a failure.
 */
#include "morvalen_auth/saslprep.h"

#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <vector>

namespace morvalen_auth {
namespace {

// ICU shares loaded profiles; preparing with one is safe from any thread.
const UStringPrepProfile* sasl_profile(UErrorCode& status) {
  // The profile is opened once, on first use, and its status is kept beside it, so later calls see
  // a failed open too instead of a bare null pointer.
  static UErrorCode open_status = U_ZERO_ERROR;
  static const UStringPrepProfile* profile =
      usprep_openByType(USPREP_RFC4013_SASLPREP, &open_status);
  status = open_status;
  return profile;
}

std::string describe(UErrorCode status) {
  switch (status) {
    case U_STRINGPREP_PROHIBITED_ERROR:
      return "prohibited character";
    case U_STRINGPREP_UNASSIGNED_ERROR:
      return "unassigned code point";
    case U_STRINGPREP_CHECK_BIDI_ERROR:
      return "invalid bidirectional text";
    default:
      return std::string("preparation failed (") + u_errorName(status) + ")";
  }
}

}  // namespace

std::expected<std::string, std::string> saslprep(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const UStringPrepProfile* profile = sasl_profile(status);
  if (U_FAILURE(status) || profile == nullptr) {
    return std::unexpected(describe(status));
  }

  // The limit keeps the int32 casts in range, and also the buffer of three times the length plus
  // 16 below.
  if (text.size() > static_cast<size_t>(INT32_MAX) / 4) return std::unexpected("input too long");

  // UTF-8 to UTF-16; ICU refuses ill-formed input rather than replacing it.
  int32_t wide_len = 0;
  // With no buffer ICU only counts, so an overflow status is the normal answer here.
  u_strFromUTF8(nullptr, 0, &wide_len, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return std::unexpected("input is not valid UTF-8");
  }
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<size_t>(wide_len) + 1);
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::unexpected("input is not valid UTF-8");

  // Passwords are stored strings: unassigned code points are refused.
  UParseError parse_error;
  std::vector<UChar> prepared(static_cast<size_t>(wide_len) * 3 + 16);
  int32_t prepared_len =
      usprep_prepare(profile, wide.data(), wide_len, prepared.data(),
                     static_cast<int32_t>(prepared.size()), USPREP_DEFAULT, &parse_error, &status);
  // On overflow ICU returns the length it needs, so one retry with that size is enough.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    prepared.resize(static_cast<size_t>(prepared_len) + 1);
    prepared_len = usprep_prepare(profile, wide.data(), wide_len, prepared.data(),
                                  static_cast<int32_t>(prepared.size()), USPREP_DEFAULT,
                                  &parse_error, &status);
  }
  if (U_FAILURE(status)) return std::unexpected(describe(status));

  int32_t out_len = 0;
  u_strToUTF8(nullptr, 0, &out_len, prepared.data(), prepared_len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return std::unexpected(describe(status));
  }
  status = U_ZERO_ERROR;
  // There is no room for a terminator; ICU reports that as a warning, which U_FAILURE does not
  // count.
  std::string out(static_cast<size_t>(out_len), '\0');
  u_strToUTF8(out.data(), out_len, &out_len, prepared.data(), prepared_len, &status);
  if (U_FAILURE(status)) return std::unexpected(describe(status));
  return out;
}

}  // namespace morvalen_auth
