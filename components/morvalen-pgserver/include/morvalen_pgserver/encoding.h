// Client encodings: the names a session accepts for client_encoding and the
// conversions between the client's bytes and the server's UTF-8.
//
// The server keeps every text as UTF-8. LATIN1 and LATIN9 are converted at
// the edges of a connection; SQL_ASCII passes bytes through, so they must
// be UTF-8 already. Names of encodings the server cannot convert are
// refused rather than accepted and misread.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "halvern/error.h"

namespace morvalen_pgserver::encoding {

// What the conversions act on: UTF8 (or no setting), LATIN1, LATIN9, and
// every other stored name (bytes travel unconverted).
enum class Kind : uint8_t { Utf8, Latin1, Latin9, Other };

// The ASCII letters (upper-cased) and digits of the text, in order.
std::string clean(std::string_view text);

// The canonical name of a client_encoding value ("latin-1" -> "LATIN1").
// A known encoding the server does not convert fails with 0A000
// "conversion between <NAME> and UTF8 is not supported"; an unknown name
// with 22023 'invalid value for parameter "client_encoding": "<value>"'.
halvern::Result<std::string> canonical_name(std::string_view value);

// The kind of a stored client_encoding value (exact names).
Kind kind_of(std::string_view stored);

// The name PostgreSQL gives the encoding in its messages.
std::string_view kind_name(Kind kind);

// The client's bytes as UTF-8; invalid UTF-8 becomes U+FFFD. For names
// and other texts where a lossy reading does no harm.
std::string decode(Kind kind, std::string_view bytes);

// The client's bytes as UTF-8, or ERROR 22021 "invalid byte sequence for
// encoding ..." naming the first bad sequence. Query texts, Parse texts
// and text parameter values go through this: nothing the client did not
// mean is ever stored.
halvern::Result<std::string> decode_strict(Kind kind, std::string_view bytes);

// UTF-8 text in the client's encoding, or the first character the
// encoding cannot represent. Invalid UTF-8 input reads as U+FFFD.
std::expected<std::string, char32_t> encode(Kind kind, std::string_view utf8);

// ERROR 22P05 for a character the client's encoding cannot represent.
halvern::HalvernError untranslatable(Kind kind, char32_t c);

}  // namespace morvalen_pgserver::encoding
