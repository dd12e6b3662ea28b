#pragma once
// Form fields of a request body, chosen by its media type: URL-encoded
// forms and the text fields of multipart forms. Bodies of other types carry
// no form fields.

#include <cstddef>
#include <string_view>

#include "frame/core/url_text.h"

namespace frame {

// Largest total size of the text fields of a multipart form; a bigger form
// yields no fields at all.
inline constexpr std::size_t MAX_MULTIPART_MEMORY = 32 << 20;

// Longest boundary of a multipart form (RFC 2046); a form with a longer one
// is no form at all.
inline constexpr std::size_t MAX_BOUNDARY = 70;

// Fields in body order. application/x-www-form-urlencoded: the pairs of the
// body (malformed pairs skipped). multipart/form-data: the parts that name a
// field and carry no file name; a form without boundary or with one over
// MAX_BOUNDARY, without its closing delimiter or over MAX_MULTIPART_MEMORY
// yields nothing. Media type names are compared without regard to letter
// case. Time is linear in the body, but grows with the number of fields:
// large bodies are parsed off the I/O threads.
FormValues ParseBodyForm(std::string_view contentType, std::string_view body);

}  // namespace frame
