#pragma once
// Backend bodies in log lines: the values of members whose names contain
// "token" or "password" (any case) show "*".

#include <string>
#include <string_view>

namespace relay {

// A body that decodes is masked member by member and written re-encoded. One
// that does not (cut short, a number out of range, not JSON at all) is
// masked in its text: the value after every quoted name that holds one of
// the words and is followed by a colon, also when the text ends inside it.
std::string MaskBodySecrets(std::string_view body);

// False when MaskBodySecrets would give the body back as it is: no member
// name can hold a secret word, spelled out or escaped.
bool MayHoldSecrets(std::string_view body);

}  // namespace relay
