#pragma once
// Keeps secrets out of the logs: the values of query and form parameters with
// sensitive names are written as "*".

#include <string>
#include <string_view>

namespace frame {

// True for password, pwd, securityanswer, securitycode, accesstoken, token,
// ztoken, gatextoken, sid and servicekey, ignoring case and underscores.
bool IsMaskedName(std::string_view name);

// rawQuery is URL-encoded name=value pairs joined by "&" (no leading "?").
// Each masked parameter's value becomes "*"; everything else stays byte for
// byte, in its order. Names are compared after URL-decoding.
std::string MaskQuery(std::string_view rawQuery);

// A request target (path, optional "?query") with its query masked as by
// MaskQuery; the query runs to the end of the target, as handlers read it.
std::string MaskUri(std::string_view target);

}  // namespace frame
